/*
 * Decides, from times and flags passed in and without reading a clock or keeping state, whether a
 * node's change is worth sending, when the next message is due and how long a poll may sleep.
 */
#include "BridgeWake.h"

#include <algorithm>

#include "COM_Protocol.h"

bool IsNews(const BridgeNodeView& before, const BridgeNodeView& now) {
    if (before.alive != now.alive || before.link != now.link) return true;
    if (!now.have_record) return false;
    return !before.have_record || before.serial != now.serial || before.exec != now.exec;
}

bool StillAwaited(const Awaited& a, const BridgeNodeView& view, int64_t now_ns) {
    if (!a.active || now_ns >= a.until_ns || !view.alive) return false;
    return !(view.have_record && view.serial == a.serial && view.exec != ME_STATE_Init);
}

int64_t NextStateNs(int64_t due_ns, int64_t now_ns, int64_t period_ns, bool news) {
    // With due 1000, period 200 and now 1030 the next is 1200, on the grid; at now 1250 that slot
    // is past, so it is 1450.
    if (!news && now_ns >= due_ns && due_ns + period_ns > now_ns) return due_ns + period_ns;
    return now_ns + period_ns;
}

WakePlan PlanWake(const WakeInput& in) {
    int64_t due = in.next_look_ns;
    due = std::min(due, in.connected ? in.next_state_ns : in.next_try_ns);
    // Rounded up: a poll that ended a fraction of a millisecond early would cost a turn more.
    const int64_t left_ns = std::max<int64_t>(0, due - in.now_ns);
    WakePlan p;
    p.timeout_ms = static_cast<int>(std::min<int64_t>((left_ns + 999999) / 1000000, 60000));
    p.follow_stores = in.motion_running || in.awaiting || in.goto_running;
    return p;
}
