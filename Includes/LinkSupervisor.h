// The node's watch over its serial link: from the time and what one poll of the line saw, the
// state of the link, the lines to log and whether to close or reopen the port. No descriptors,
// no clock, no printing: the node's loop does those and feeds the results back.
#ifndef LINKSUPERVISOR_H
#define LINKSUPERVISOR_H

#include <cstdint>
#include <string>

#include "NodeStatus.h"
#include "SerialLink.h"
#include "logmodule.h"

// An open port without a good frame for this long has a silent controller.
constexpr double LINK_SILENCE_S = 1.0;
// A lost port is opened again this often; the same pace serves the check of the port's path
// and the warning about commands not sent while it is away.
constexpr double LINK_RETRY_S = 1.0;

struct LinkSupervisor {
    std::string port;
    uint32_t state;       // NodeLinkState
    double last_good;     // latest good frame, or the (re)opening when none came since
    double lost_at;       // when the port was found lost
    double next_attempt;  // next reopening while it is lost
    double next_path_check;
    uint32_t reconnections;
    uint32_t away_reported;  // commands refused while away, as far as a warning counted them
    double away_warned_at;
    bool awaited;  // missing since the start: its opening is no reconnection
};

// What one poll of the line saw.
struct LinkPoll {
    double now;               // seconds, monotonic
    uint32_t good_frames;     // good frames taken in this poll
    PortLoss loss;            // of the open port; ignored while it is away
    uint32_t cmds_port_away;  // commands refused so far because the port was away
};

enum LinkAction { LINK_Keep = 0, LINK_ClosePort, LINK_ReopenPort };

// One line for the node's log and, when `stderr_text` is not empty, one on standard error.
struct LinkMessage {
    log_level_t level;
    std::string text;
    std::string stderr_text;
};

struct LinkStep {
    int action;  // LinkAction
    int count;   // messages in use
    LinkMessage messages[3];
};

// The port was opened at `now` and no frame has come yet.
void LinkSupervisorStart(LinkSupervisor& s, const std::string& port, double now);

// The port could not be opened at start and is waited for as a lost one: the first reopening
// is due at once.
void LinkSupervisorStartAway(LinkSupervisor& s, const std::string& port, double now);

// The one line about a port that cannot be opened at start (`err` from the open): what to
// check, and whether the node waits for it or ends.
std::string MissingPortText(const std::string& port, int err, bool waiting);

// True once per LINK_RETRY_S while the port is open: time to check that its path still names
// the opened device.
bool LinkPathCheckDue(LinkSupervisor& s, double now);

// The port's path changed while it is away: the next reopening is due at once.
void LinkRetryNow(LinkSupervisor& s, double now);

// One poll: what to log and what to do with the port.
LinkStep LinkSupervise(LinkSupervisor& s, const LinkPoll& poll);

// The outcome of the reopening that LinkSupervise asked for; `reopened` includes the init
// frame written.
LinkStep LinkReopened(LinkSupervisor& s, double now, bool reopened);

#endif
