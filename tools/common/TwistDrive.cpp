/*
 * Turns velocity twists into commands and decides when each one goes out. TwistDriveOnTwist
 * converts a twist, then says post now, wait or do nothing. The caller does the posting and
 * reports success through TwistDrivePosted, which moves the state on; TwistDriveTakePending later
 * hands out a command that waited. TwistDriveDeadline tells the caller when to look again. The
 * times passed in must all come from one clock, in seconds.
 */
#include "TwistDrive.h"

#include <cmath>
#include <sstream>

#include "COM_Protocol.h"
#include "DeadReckon.h"

namespace {

// Rounds, then keeps the result within 1 to 65535: 0.4 becomes 1 rather than 0, and a large value
// does not wrap in the cast.
uint16_t ClampU16(double v) {
    const long r = std::lround(v);
    if (r < 1) return 1;
    if (r > 65535) return 65535;
    return static_cast<uint16_t>(r);
}

std::string Fixed(double v, int digits) {
    std::ostringstream os;
    os.setf(std::ios::fixed);
    os.precision(digits);
    os << v;
    return os.str();
}

}  // namespace

MCB_t StopCommand() {
    MCB_t stop{};
    stop.cmd_move = CMD_MOVE_Stop;
    stop.SetSpeed = 800;
    stop.SetAngSpeed = 800;
    return stop;
}

TwistDecision TwistToCommand(const TwistIn& t, double max_speed, double max_turn) {
    TwistDecision d{};
    d.verdict = TWIST_Refused;
    // A refused twist carries a stop, so TwistDriveOnTwist brings the robot to a halt with it.
    d.cmd = StopCommand();
    for (int i = 0; i < 3; ++i) {
        // This comes before the limits because a comparison with NaN is false and would let it
        // through.
        if (!std::isfinite(t.linear[i]) || !std::isfinite(t.angular[i])) {
            d.why = "twist with a value that is not finite";
            return d;
        }
    }
    const double vx = t.linear[0], wz = t.angular[2];
    if (std::fabs(vx) > max_speed) {
        d.why = "linear.x " + Fixed(vx, 3) + " m/s beyond the limit " + Fixed(max_speed, 3);
        return d;
    }
    if (std::fabs(wz) > max_turn) {
        d.why = "angular.z " + Fixed(wz, 3) + " rad/s beyond the limit " + Fixed(max_turn, 3);
        return d;
    }
    // Below a tick per second and a hundredth of a degree per second: standing.
    const bool run = std::fabs(vx) * 1000 * TICKS_PER_MM >= 1;
    const bool turn = std::fabs(wz) * 180 / M_PI * 10 >= 1;
    if (!run && !turn) {
        d.verdict = TWIST_Stop;
        return d;
    }
    d.verdict = TWIST_Move;
    MCB_t& c = d.cmd;
    // Clears the stop's speeds, so that only the fields of the chosen motion are set when
    // TwistNeedsPost compares them.
    c = MCB_t{};
    // The controller runs straight or turns on the spot, never both: a tight curve turns, a
    // wide one runs.
    if (turn && (!run || std::fabs(wz) * TWIST_TURN_RADIUS_M > std::fabs(vx))) {
        // With 0.5 rad/s the product is 0.125, so 0.1 m/s turns and 0.2 m/s runs. The turn is
        // 28.65 degrees per second: SetAngSpeed 286 in tenths, SetAngle 1432 in hundredths for
        // half a second.
        const double deg_s = std::fabs(wz) * 180 / M_PI;
        c.cmd_move = wz > 0 ? CMD_MOVE_TurnLeft : CMD_MOVE_TurnRight;
        c.SetAngSpeed = ClampU16(deg_s * 10);
        c.SetAngle = ClampU16(deg_s * TWIST_HORIZON_S * 100);
    } else {
        // The angular part is dropped here. At 1000 ticks per second SetDis is 500.
        const double ticks_s = std::fabs(vx) * 1000 * TICKS_PER_MM;
        c.cmd_move = vx > 0 ? CMD_MOVE_Forward : CMD_MOVE_Backward;
        c.SetSpeed = ClampU16(ticks_s);
        c.SetDis = ClampU16(ticks_s * TWIST_HORIZON_S);
    }
    return d;
}

bool TwistNeedsPost(bool have_last, const MCB_t& last, double last_s, const MCB_t& next,
                    double now_s) {
    if (!have_last) return true;
    // The serial number is left out, as it differs between posts of the same motion.
    if (last.cmd_move != next.cmd_move || last.SetSpeed != next.SetSpeed ||
        last.SetAngSpeed != next.SetAngSpeed || last.SetDis != next.SetDis ||
        last.SetAngle != next.SetAngle)
        return true;
    // A repeated stop changes nothing.
    if (next.cmd_move == CMD_MOVE_Stop) return false;
    // Renewing after 0.2 s leaves 0.3 s of the 0.5 s horizon in hand.
    return now_s - last_s >= TWIST_RENEW_S;
}

bool TwistDriving(const TwistDrive& d) {
    return d.have_last && d.last.cmd_move != CMD_MOVE_Stop;
}

TwistStep TwistDriveOnTwist(TwistDrive& d, const TwistIn& t, double now_s, double max_speed,
                            double max_turn) {
    // A refused twist counts too: it shows that the sender is alive.
    d.last_twist_s = now_s;
    TwistStep step{TwistToCommand(t, max_speed, max_turn), false};
    const MCB_t& cmd = step.decision.cmd;
    if (!TwistNeedsPost(d.have_last, d.last, d.last_post_s, cmd, now_s)) {
        // The last post already does what this twist asks, so an older waiting command would undo
        // it.
        d.have_pending = false;
    } else if (TwistMayPostNow(cmd, d.have_last, d.last_post_s, now_s)) {
        // This one goes now, whether or not its post succeeds: nothing older waits after it.
        d.have_pending = false;
        step.post = true;
    } else {
        d.have_pending = true;
        d.pending = cmd;
    }
    return step;
}

void TwistDrivePosted(TwistDrive& d, const MCB_t& cmd, double now_s) {
    d.have_pending = false;
    d.have_last = true;
    d.last = cmd;
    d.last_post_s = now_s;
}

bool TwistDriveTakePending(TwistDrive& d, double now_s, MCB_t& cmd) {
    if (!d.have_pending || !TwistMayPostNow(d.pending, d.have_last, d.last_post_s, now_s))
        return false;
    // The last command and its time stay as they are until the caller reports TwistDrivePosted.
    d.have_pending = false;
    cmd = d.pending;
    return true;
}

void TwistDriveForget(TwistDrive& d) {
    // Without a last command the next twist is posted at once, even a zero one.
    d.have_last = false;
    d.have_pending = false;
}

bool TwistDriveTimedOut(const TwistDrive& d, double now_s, double timeout_s) {
    return TwistDriving(d) && timeout_s > 0 && now_s - d.last_twist_s > timeout_s;
}

double TwistDriveDeadline(const TwistDrive& d, double timeout_s) {
    // Minus one stands for no deadline. With a last twist and post at 10.00 and a timeout of 0.5,
    // the stop is due at 10.50, but a waiting command brings this forward to 10.05.
    double at = TwistDriving(d) && timeout_s > 0 ? d.last_twist_s + timeout_s : -1;
    if (d.have_pending) {
        const double due = d.last_post_s + TWIST_MIN_GAP_S;
        if (at < 0 || due < at) at = due;
    }
    return at;
}

bool TwistMayPostNow(const MCB_t& next, bool have_last, double last_s, double now_s) {
    return !have_last || next.cmd_move == CMD_MOVE_Stop || now_s - last_s >= TWIST_MIN_GAP_S;
}
