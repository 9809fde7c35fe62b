// When l0bridge's loop wakes and what it looks at then. The loop sleeps in one poll on the
// broker's socket and a bell; the bell rings on the node's status stores only while a motion
// is under way (or a command of the bridge waits for the controller's report), so an idle
// robot costs the bridge its state period and its liveness look, nothing per frame.
#ifndef BRIDGEWAKE_H
#define BRIDGEWAKE_H

#include <cstdint>

// The longest the loop goes without a look at the node, whatever the state rate: a node that
// stopped or started shows within this.
constexpr int64_t BRIDGE_LOOK_PERIOD_NS = 100 * 1000000LL;
// A command posted waits this long for the controller to report on it; the bell rings on each
// store meanwhile, so that its start and end go out at once.
constexpr int64_t BRIDGE_REPORT_WAIT_NS = 1000 * 1000000LL;

// What the state says of the node, as far as a change of it is news that goes out at once.
struct BridgeNodeView {
    bool alive = false;
    uint32_t link = 0xFFFFFFFF;  // NodeLinkState; none without a status object
    bool have_record = false;
    uint16_t serial = 0;  // the command the controller last reported on
    uint8_t exec = 0;     // its execution state
};
// The controller reported on another command or another stage of it, the node started or
// stopped, or its link changed.
bool IsNews(const BridgeNodeView& before, const BridgeNodeView& now);

// A command of the bridge posted and not reported on yet.
struct Awaited {
    bool active = false;
    uint16_t serial = 0;
    int64_t until_ns = 0;
};
// Whether `a` still waits at `now_ns` with the node as `view`: until the controller reports on
// its serial or BRIDGE_REPORT_WAIT_NS pass.
bool StillAwaited(const Awaited& a, const BridgeNodeView& view, int64_t now_ns);

// When the state after one sent at `now_ns` is due. A state sent for its period stays on the
// period's grid, so that a late wake-up does not slow the rate (unless it is a whole period
// late); a state sent for news starts a new period, as it is fresh.
int64_t NextStateNs(int64_t due_ns, int64_t now_ns, int64_t period_ns, bool news);

struct WakeInput {
    int64_t now_ns;
    int64_t next_state_ns;  // the state period's next message (only while connected)
    bool connected;
    int64_t next_try_ns;  // the broker's next connect try, while not connected
    int64_t next_look_ns;
    bool motion_running;  // the controller's execution state is Running
    bool awaiting;        // StillAwaited
    bool goto_running;
};
struct WakePlan {
    int timeout_ms;      // the poll's; never -1: the timers are always there
    bool follow_stores;  // the bell rings on each status store
};
WakePlan PlanWake(const WakeInput& in);

#endif
