// The keys of `l0ctl teleop` and the command each one posts.
#ifndef L0CTLTELEOP_H
#define L0CTLTELEOP_H

#include <cstddef>
#include <cstdint>

#include "L0ctlArgs.h"
#include "LinkRecords.h"

// Keys of `teleop`.
enum TeleopKey {
    KEY_None = 0,  // nothing whole yet, or a key without a meaning
    KEY_Forward,
    KEY_Backward,
    KEY_Left,
    KEY_Right,
    KEY_Stop,
    KEY_Quit,
};

// The first key in `buf` (`len` bytes): arrows as their escape sequences, WASD in either case,
// space, q. `used` is how many bytes it took; 0 when `buf` ends inside an escape sequence.
int DecodeTeleopKey(const char* buf, size_t len, size_t& used);

// The command of a key (not KEY_Quit or KEY_None).
MCB_t TeleopCommand(int key, const TeleopRequest& req, uint16_t serial);

#endif
