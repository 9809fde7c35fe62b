/*
 * Decides what to do about the serial link without touching the port itself. LinkSupervise takes
 * what one poll found and returns a step: an action for the caller to carry out and the messages
 * to log. After a reopen attempt the caller reports the outcome to LinkReopened, which ends the
 * lost state on success. One of the two start functions has to run first, and all times are
 * seconds on one clock that the caller passes in.
 */
#include "LinkSupervisor.h"

#include <cstdio>
#include <cstring>

namespace {

// The index is not checked: one LinkSupervise call can add three messages (commands away, frames
// again, port lost), so the array has to hold at least that many.
void Add(LinkStep& step, log_level_t level, const std::string& text,
         const char* stderr_prefix = nullptr) {
    LinkMessage& m = step.messages[step.count++];
    m.level = level;
    m.text = text;
    m.stderr_text = stderr_prefix != nullptr ? stderr_prefix + text : std::string();
}

std::string Seconds(double s) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", s);
    return text;
}

}  // namespace

void LinkSupervisorStart(LinkSupervisor& s, const std::string& port, double now) {
    s = LinkSupervisor{};
    s.port = port;
    s.state = LINK_Starting;
    s.last_good = now;
    s.next_path_check = now + LINK_RETRY_S;
    // Dated back by one interval so that the first unsent commands are reported at once.
    s.away_warned_at = now - LINK_RETRY_S;
}

void LinkSupervisorStartAway(LinkSupervisor& s, const std::string& port, double now) {
    LinkSupervisorStart(s, port, now);
    s.state = LINK_PortLost;
    s.lost_at = now;
    // The first poll already asks for an attempt, with no interval to wait out.
    s.next_attempt = now;
    // Makes LinkReopened say "Opened" instead of "Back" and keeps the first opening out of the
    // reconnection count.
    s.awaited = true;
}

std::string MissingPortText(const std::string& port, int err, bool waiting) {
    std::string text = "level0_node: cannot open the serial port " + port + " (" +
                       std::strerror(err) +
                       "): check the controller's cable and power, the port given by --port "
                       "or PORT in the settings, or on a PC start motion_sim on that port; ";
    text += waiting ? "the node is waiting for it, trying again every second"
                    : "the node ends (--wait-port makes it wait)";
    return text;
}

// A true answer also books the next check, so the caller has to do the check whenever it gets one.
bool LinkPathCheckDue(LinkSupervisor& s, double now) {
    if (s.state == LINK_PortLost || now < s.next_path_check) return false;
    s.next_path_check = now + LINK_RETRY_S;
    return true;
}

LinkStep LinkSupervise(LinkSupervisor& s, const LinkPoll& poll) {
    LinkStep step{};
    // Warns at most once per interval. The difference gathers meanwhile: with 10 reported and 14
    // now, the next warning says 4.
    if (poll.cmds_port_away != s.away_reported && poll.now - s.away_warned_at >= LINK_RETRY_S) {
        Add(step, WARNING,
            "Serial Port " + s.port + " Away: " +
                std::to_string(poll.cmds_port_away - s.away_reported) + " Commands Not Sent!");
        s.away_reported = poll.cmds_port_away;
        s.away_warned_at = poll.now;
    }

    if (s.state == LINK_PortLost) {
        // With attempts 1 s apart, one due at 10.0 but polled at 12.3 is made once, and the next
        // falls at 13.0.
        if (poll.now >= s.next_attempt) {
            step.action = LINK_ReopenPort;
            // On the grid of the loss: a late poll does not push the later attempts back.
            while (s.next_attempt <= poll.now) s.next_attempt += LINK_RETRY_S;
        }
        return step;
    }

    // Frames taken before a hang-up in the same poll still count.
    if (poll.good_frames > 0) {
        // The silence is measured from the old last_good, so this has to come before the update
        // below.
        if (s.state == LINK_Silent) {
            Add(step, INFO,
                "Status Frames From " + s.port + " Again After " + Seconds(poll.now - s.last_good) +
                    " s of Silence.");
        }
        s.state = LINK_Up;
        s.last_good = poll.now;
    }

    if (poll.loss.cause != PORT_Usable) {
        s.state = LINK_PortLost;
        s.lost_at = poll.now;
        // The port is closed in this step, so the first reopening waits one interval.
        s.next_attempt = poll.now + LINK_RETRY_S;
        step.action = LINK_ClosePort;
        Add(step, ERROR,
            "Serial Port " + s.port + " Lost: " + DescribePortLoss(poll.loss) +
                "! Reopening It Every Second.",
            "Error-Level-0: ");
        return step;
    }

    // Silence alone never closes the port: the controller may only be busy or restarting.
    if (s.state != LINK_Silent && poll.now - s.last_good >= LINK_SILENCE_S) {
        // The state change makes the warning appear once per silence, until a good frame sets
        // LINK_Up.
        s.state = LINK_Silent;
        Add(step, WARNING,
            "No Status Frame From " + s.port + " For " + Seconds(LINK_SILENCE_S) +
                " s: Controller Silent!");
    }
    return step;
}

// Only brings an attempt forward; one already due keeps its time.
void LinkRetryNow(LinkSupervisor& s, double now) {
    if (s.state == LINK_PortLost && s.next_attempt > now) s.next_attempt = now;
}

LinkStep LinkReopened(LinkSupervisor& s, double now, bool reopened) {
    LinkStep step{};
    if (!reopened) return step;  // tried again on the next attempt, without a word
    s.state = LINK_Starting;
    // Gives the controller a full silence period from the reopening before it is called silent.
    s.last_good = now;
    s.next_path_check = now + LINK_RETRY_S;
    Add(step, INFO,
        "Serial Port " + s.port + (s.awaited ? " Opened After " : " Back After ") +
            Seconds(now - s.lost_at) + " s, CMD_SYS_Init Sent.",
        "Info-Level-0: ");
    if (!s.awaited) ++s.reconnections;
    s.awaited = false;
    return step;
}
