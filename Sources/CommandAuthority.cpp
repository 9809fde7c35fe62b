/*
 * Decides whether a request to move, stop, take or release the robot goes through. The decision
 * rests only on the fields of the ask and changes no state, so the caller has to apply the
 * outcome, including who drives afterwards. Stops are allowed for everyone; motion and taking
 * control depend on who drives and on class rank.
 */
#include "CommandAuthority.h"

#include "NodeControlProtocol.h"

namespace {

AuthorityDecision Go(bool asker_drives) {
    return AuthorityDecision{VERDICT_Go, CONTROL_Ok, asker_drives, false};
}

AuthorityDecision Refuse(int32_t why, bool asker_drives) {
    return AuthorityDecision{VERDICT_Refuse, why, asker_drives, false};
}

AuthorityDecision TakeOver() {
    return AuthorityDecision{VERDICT_TakeOver, CONTROL_Ok, true, true};
}

// The asker, not driving, wants the robot: free, taken from a lower class, or (when
// `same_class` allows it) from its own class; never from a higher one.
AuthorityDecision Claim(const AuthorityAsk& a, bool same_class) {
    if (a.driver_class == DRIVER_None) return Go(true);
    // Ranks are compared as numbers, so the DRIVER_ values must rise with priority. An equal class
    // gets through for ACT_TakeOver but is refused for ACT_Take and ACT_Motion.
    if (a.asker_class > a.driver_class || (same_class && a.asker_class == a.driver_class))
        return TakeOver();
    return Refuse(CONTROL_RefusedDriven, false);
}

}  // namespace

AuthorityDecision Authority_Decide(const AuthorityAsk& a) {
    const bool anonymous = a.asker_class == DRIVER_None;
    // An asker without a class is never the driver, whatever asker_drives says.
    const bool drives = !anonymous && a.asker_drives;
    switch (a.action) {
        case ACT_Stop:
            return Go(drives);
        case ACT_Estop:
            return Go(drives);
        case ACT_EstopRelease:
            if (a.latched && a.asker_class != DRIVER_Operator)
                return Refuse(CONTROL_RefusedClass, drives);
            return Go(drives);
        case ACT_Release:
            return Go(false);
        case ACT_Motion:
            // Comes first, so even the current driver cannot move a latched robot.
            if (a.latched) return Refuse(CONTROL_RefusedLatched, drives);
            // An anonymous motion runs only while nobody drives, and does not make its sender the
            // driver.
            if (anonymous) {
                return a.driver_class == DRIVER_None ? Go(false)
                                                     : Refuse(CONTROL_RefusedDriven, false);
            }
            if (drives) return Go(true);
            return Claim(a, false);
        case ACT_Take:
        case ACT_TakeOver:
            if (anonymous) return Refuse(CONTROL_BadRequest, false);
            if (drives) return Go(true);
            return Claim(a, a.action == ACT_TakeOver);
        default:
            return Refuse(CONTROL_BadRequest, drives);
    }
}

const char* AuthorityActionName(int action) {
    switch (action) {
        case ACT_Motion:
            return "motion";
        case ACT_Stop:
            return "stop";
        case ACT_Take:
            return "take";
        case ACT_TakeOver:
            return "take_over";
        case ACT_Release:
            return "release";
        case ACT_Estop:
            return "estop";
        case ACT_EstopRelease:
            return "estop_release";
        default:
            return "unknown";
    }
}
