// The serial line's pace: the node never writes motion frames faster than 115200 baud carries
// them. A command that finds the line free goes out at once; one that comes sooner waits, and
// a newer motion replaces an older motion that still waits behind the last stop (counted). A
// stop is never dropped nor merged: it waits in order, after what came before it.
#ifndef LINEPACER_H
#define LINEPACER_H

#include <cstdint>

#include "LinkRecords.h"

// One command frame, 16 bytes of 10 bits each at 115200 baud.
constexpr int64_t LINE_FRAME_NS = (16LL * 10 * 1000000000LL + 115199) / 115200;
// Commands that may wait at once: stops in a row beyond that make their sender wait for room.
constexpr int PACE_WAITING_MAX = 8;

// Where a command came from, for its tally once the line carries it.
enum CommandOrigin : uint8_t {
    ORIGIN_Queue = 0,
    ORIGIN_Signal = 1,
    ORIGIN_Control = 2,  // a control connection; tallied with the queue's
    ORIGIN_Node = 3,     // the node's own stops; not tallied
};

struct PacedCommand {
    MCB_t cmd;
    uint8_t origin;  // the sender's path, for its tally
};

struct PaceQueue {
    PacedCommand waiting[PACE_WAITING_MAX];
    int count;
    int64_t line_free_ns;  // when the line carries the next frame; 0: free now
};

enum PaceOutcome {
    PACE_WriteNow = 0,  // the line is free and nothing waits: write it now, then PaceWritten
    PACE_Waits,         // queued behind the line
    PACE_Full,          // PACE_WAITING_MAX stops wait: nothing queued, try again when one went
};

// Where `c`, submitted at `now_ns`, goes. `dropped` gets how many waiting motions it replaced
// (0 or 1, with its origin in `dropped_origins`).
int Pace_Submit(PaceQueue& q, const PacedCommand& c, int64_t now_ns, int* dropped,
                uint8_t* dropped_origins);

// A frame went on the line at `now_ns`: the next may follow one frame later.
void Pace_Written(PaceQueue& q, int64_t now_ns);

// The waiting command due at `now_ns`, taken off the queue: true with it in `out`; false when
// none waits or the line is still busy (`wait_ns` then gets how long, or -1 for nothing waits).
bool Pace_Due(PaceQueue& q, int64_t now_ns, PacedCommand& out, int64_t& wait_ns);

#endif
