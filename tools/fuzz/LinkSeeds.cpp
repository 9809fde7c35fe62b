/*
 * Builds the starting inputs for the serial link fuzzer, each with the number of status and
 * command frames that should be found in it. Whole frames come from the link's own encoders and
 * are then joined, cut or damaged, so that a seed differs from good traffic in a known way. Input
 * puts the piece sizes in front of the stream.
 */
#include "LinkSeeds.h"

#include "COM_Protocol.h"
#include "LinkFrames.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Status(uint16_t serialnum, float angle) {
    const sensor_info s{angle, -0.25f, 812, 95, 0x01, 0x00, 123456, 123400, 0, 0};
    unsigned char f[STATUS_FRAME_LEN];
    EncodeStatusFrame(s, MotionStat_t{STAT_MOVE_FORWARD, 0, 0, 0},
                      MotionRes_t{serialnum, ME_STATE_Running}, f);
    return Bytes(f, f + sizeof f);
}

Bytes Motion(uint16_t serialnum) {
    unsigned char f[CMD_FRAME_LEN];
    BuildMotionFrame(MCB_t{serialnum, 0, CMD_MOVE_TurnLeft, 300, 0, 50, 9000}, f);
    return Bytes(f, f + sizeof f);
}

Bytes System(unsigned char cmd) {
    unsigned char f[CMD_FRAME_LEN];
    BuildSystemFrame(cmd, f);
    return Bytes(f, f + sizeof f);
}

// The input: its piece sizes, then the stream made of parts.
Bytes Input(const Bytes& pieces, std::initializer_list<Bytes> parts) {
    // Pieces {1, 13, 4} give the leading bytes 3, 1, 13, 4. The reader takes the count from the
    // low four bits, so at most 15 sizes fit; 16 would read as none.
    Bytes in{static_cast<unsigned char>(pieces.size())};
    in.insert(in.end(), pieces.begin(), pieces.end());
    for (const Bytes& p : parts) in.insert(in.end(), p.begin(), p.end());
    return in;
}

Bytes Flipped(Bytes frame, size_t at) {
    // Inverts a single bit of the copy, so the frame keeps its length; `at` must lie inside it.
    frame[at] ^= 0x20;
    return frame;
}

Bytes Cut(const Bytes& frame, size_t keep) {
    // `keep` must not exceed the frame's length.
    return Bytes(frame.begin(), frame.begin() + keep);
}

}  // namespace

std::vector<LinkSeed> LinkSeeds() {
    const Bytes noise{0x00, 0x11, 0x42, 0xFF, 0x11, 0x7E};
    // The two numbers are the status frames, then the command frames, that survive: in "truncated"
    // only Status(15, 7) is whole, hence 1 and 0.
    return {
        {"good_status", Input({}, {Status(1, 12.5f), Status(2, -179.99f), Status(3, 0)}), 3, 0},
        {"good_command", Input({}, {Motion(7), System(CMD_SYS_Init), System(CMD_SYS_Shut)}), 0, 3},
        {"split_status", Input({1, 13, 4}, {Status(4, 90), noise, Status(5, -90)}), 2, 0},
        {"split_with_empty_polls", Input({0, 5, 0, 30}, {Status(6, 1), Motion(8)}), 1, 1},
        {"broken_crc", Input({}, {Flipped(Status(9, 3), 17), Status(10, 4)}), 1, 0},
        {"broken_head", Input({}, {Flipped(Motion(11), 0), Motion(12)}), 0, 1},
        // A frame that begins inside a window of garbage, and one cut short by another.
        {"frame_inside_garbage", Input({}, {Cut(noise, 3), Status(13, 5)}), 1, 0},
        {"truncated", Input({2}, {Cut(Status(14, 6), 20), Status(15, 7), Cut(Motion(16), 9)}), 1,
         0},
        {"mixed_directions", Input({16}, {Motion(17), Status(18, 8), Motion(19)}), 1, 2},
    };
}
