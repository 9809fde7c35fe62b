#include "LinePacer.h"

#include "COM_Protocol.h"

namespace {

bool IsStop(const PacedCommand& c) {
    return c.cmd.cmd_move == CMD_MOVE_Stop;
}

}  // namespace

int Pace_Submit(PaceQueue& q, const PacedCommand& c, int64_t now_ns, int* dropped,
                uint8_t* dropped_origins) {
    *dropped = 0;
    if (q.count == 0 && now_ns >= q.line_free_ns) return PACE_WriteNow;
    // A motion still waiting at the tail is older than `c`, a motion too: the newer one wins.
    // Whatever waits before a stop goes out before it, and the stop itself always goes.
    if (!IsStop(c) && q.count > 0 && !IsStop(q.waiting[q.count - 1])) {
        dropped_origins[(*dropped)++] = q.waiting[q.count - 1].origin;
        --q.count;
    }
    if (q.count == PACE_WAITING_MAX) return PACE_Full;
    q.waiting[q.count++] = c;
    return PACE_Waits;
}

void Pace_Written(PaceQueue& q, int64_t now_ns) {
    q.line_free_ns = now_ns + LINE_FRAME_NS;
}

bool Pace_Due(PaceQueue& q, int64_t now_ns, PacedCommand& out, int64_t& wait_ns) {
    if (q.count == 0) {
        wait_ns = -1;
        return false;
    }
    if (now_ns < q.line_free_ns) {
        wait_ns = q.line_free_ns - now_ns;
        return false;
    }
    out = q.waiting[0];
    for (int i = 1; i < q.count; ++i) q.waiting[i - 1] = q.waiting[i];
    --q.count;
    wait_ns = 0;
    return true;
}
