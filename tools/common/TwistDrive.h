// Twists into the controller's commands: one set of rules for every program that drives the
// robot from a velocity (l0ros's cmd_vel, l0view's teleop): the limits, the run or the turn a
// twist becomes, when a command is renewed, and the stop when the twists fall silent. Pure: the
// programs post what it says.
#ifndef TWISTDRIVE_H
#define TWISTDRIVE_H

#include <string>

#include "LinkRecords.h"

// A twist as received: linear and angular x, y, z.
struct TwistIn {
    double linear[3];
    double angular[3];
};

// What a twist asks of the controller.
enum TwistVerdict {
    TWIST_Move = 0,  // `cmd` runs straight or turns in place
    TWIST_Stop,      // zero twist: `cmd` is a stop
    TWIST_Refused,   // not finite or beyond the limits: `why`; the robot is to stop
};

// How far ahead of the latest twist a command reaches: long enough to bridge the gap to the
// next renewal, short enough that the robot stops by itself soon when renewals stop.
constexpr double TWIST_HORIZON_S = 0.5;
// A command still running with the same setting is renewed after this long.
constexpr double TWIST_RENEW_S = 0.2;
// Commands from twists come at most this often (20 a second); a stop is never held back.
constexpr double TWIST_MIN_GAP_S = 0.05;
// A twist with both parts turns in place when its turn radius is below this.
constexpr double TWIST_TURN_RADIUS_M = 0.25;

struct TwistDecision {
    int verdict;  // TwistVerdict
    MCB_t cmd;    // serialnum left 0
    std::string why;
};
TwistDecision TwistToCommand(const TwistIn& t, double max_speed, double max_turn);

// The stop every path sends.
MCB_t StopCommand();

// Whether `next` must be posted when `last` was posted at `last_s`: another motion or
// setting, or a run about to end.
bool TwistNeedsPost(bool have_last, const MCB_t& last, double last_s, const MCB_t& next,
                    double now_s);

// Whether `next`, which needs posting, may go now, `last_s` after the last post: a stop at once,
// a motion no sooner than TWIST_MIN_GAP_S after the last; else it waits and the newest wins.
bool TwistMayPostNow(const MCB_t& next, bool have_last, double last_s, double now_s);

// A twist commander between twists: the command it posted last and when, and its last twist.
struct TwistDrive {
    bool have_last = false;  // `last` was posted by the twists and not replaced since
    MCB_t last{};
    double last_post_s = 0;
    double last_twist_s = 0;
    // A changed twist's command that came too soon after the last: the newest waits.
    bool have_pending = false;
    MCB_t pending{};
};

// Whether the robot moves by the twists' last command.
bool TwistDriving(const TwistDrive& d);

// What a twist at `now_s` asks: the decision, and whether its command is to be posted now; one
// that needs posting but comes too soon (TwistMayPostNow) waits in `pending`, the newest winning,
// and one that needs none drops what waits.
struct TwistStep {
    TwistDecision decision;
    bool post;
};
TwistStep TwistDriveOnTwist(TwistDrive& d, const TwistIn& t, double now_s, double max_speed,
                            double max_turn);
// After a command of the twists went out.
void TwistDrivePosted(TwistDrive& d, const MCB_t& cmd, double now_s);
// The command that waited, once it may go at `now_s`; it no longer waits then, whether or not
// its post succeeds.
bool TwistDriveTakePending(TwistDrive& d, double now_s, MCB_t& cmd);
// Another commander moves the robot now, or the node took nothing: the last command is no longer
// the twists' to renew or stop, and nothing waits.
void TwistDriveForget(TwistDrive& d);

// Whether a stop is due at `now_s` because no twist came for `timeout_s` (0: never) while the
// robot drives: its sender died or hangs. Once stopped, nothing until it speaks again.
bool TwistDriveTimedOut(const TwistDrive& d, double now_s, double timeout_s);
// When that stop or the waiting command falls due, whichever comes first; a negative number
// when neither will.
double TwistDriveDeadline(const TwistDrive& d, double timeout_s);

#endif
