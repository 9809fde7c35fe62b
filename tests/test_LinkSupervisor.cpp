/*
 * Drives the link supervisor with invented times and poll results, so neither a real port nor
 * waiting is needed. The supervisor keeps its state between calls: after a start call,
 * LinkSupervise takes one poll and returns an action with messages, and the caller carries out the
 * action. When the action is to reopen the port, the outcome goes back through LinkReopened, which
 * may add messages and change the state. RunScript plays that caller for a list of steps, while
 * other tests make the calls directly.
 */
#include "LinkSupervisor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

const char* const kPort = "/dev/ttySAC1";

// One poll of a scripted run and everything the supervisor must make of it.
struct Step {
    // Seconds on the scripted clock, which RunScript starts at 0.
    double t;
    // Frames seen in this poll alone, unlike away, which is a running total.
    uint32_t good = 0;
    PortLoss loss = {PORT_Usable, 0};
    uint32_t away = 0;  // running count of commands refused while away
    int reopen = -1;    // the outcome fed back when a reopening is asked for: 1 back, 0 not
    int action = LINK_Keep;
    uint32_t state = LINK_Starting;
    std::vector<std::string> log = {};     // "LEVEL: text"
    std::vector<std::string> stderr = {};  // lines on standard error
};

// Appends, so the messages of a reopening land behind those of the poll that asked for it. A
// message without standard error text adds a log line only, so the two lists can differ in length.
void Collect(const LinkStep& step, std::vector<std::string>& log, std::vector<std::string>& err) {
    for (int i = 0; i < step.count; ++i) {
        log.push_back(std::string(LogLevelName(step.messages[i].level)) + ": " +
                      step.messages[i].text);
        if (!step.messages[i].stderr_text.empty()) err.push_back(step.messages[i].stderr_text);
    }
}

// The supervisor belongs to the caller, who can check its counters afterwards. A failed ASSERT
// leaves this function but not the calling test.
void RunScript(const std::vector<Step>& script, LinkSupervisor& s) {
    LinkSupervisorStart(s, kPort, 0.0);
    for (const Step& p : script) {
        SCOPED_TRACE("t = " + std::to_string(p.t));
        std::vector<std::string> log, err;
        const LinkStep step = LinkSupervise(s, LinkPoll{p.t, p.good, p.loss, p.away});
        Collect(step, log, err);
        // A wrong action ends the script, because later steps depend on whether the port was
        // closed or reopened.
        ASSERT_EQ(step.action, p.action);
        if (step.action == LINK_ReopenPort) {
            ASSERT_NE(p.reopen, -1) << "the script must say how the reopening ends";
            Collect(LinkReopened(s, p.t, p.reopen == 1), log, err);
        }
        // Read after the reopening has been fed back, so a successful attempt shows LINK_Starting
        // and a failed one stays at LINK_PortLost.
        EXPECT_EQ(s.state, p.state);
        EXPECT_EQ(log, p.log);
        EXPECT_EQ(err, p.stderr);
    }
}

const std::string kSilent =
    "WARNING: No Status Frame From /dev/ttySAC1 For 1.0 s: Controller Silent!";
const std::string kLost = "Serial Port /dev/ttySAC1 Lost: hang-up! Reopening It Every Second.";

// The times are binary fractions, so that no boundary depends on rounding.
TEST(LinkSupervision, SilenceIsReportedOnceAndItsEndWithItsLength) {
    // Silence is measured from the last frame, or from the start if there was none, and not from
    // the warning. The frames at 2.375 end 2.4 s of silence; the next warning is due at 3.375, and
    // the frame at 60.005 ends 57.6 s, counted from 2.375.
    LinkSupervisor s;
    RunScript(
        {
            {0.99, 0, {}, 0, -1, LINK_Keep, LINK_Starting},
            // Starting without any frame is silence too.
            {1.0, 0, {}, 0, -1, LINK_Keep, LINK_Silent, {kSilent}},
            {1.5, 0, {}, 0, -1, LINK_Keep, LINK_Silent},
            {2.375,
             2,
             {},
             0,
             -1,
             LINK_Keep,
             LINK_Up,
             {"INFO: Status Frames From /dev/ttySAC1 Again After 2.4 s of Silence."}},
            {3.3, 0, {}, 0, -1, LINK_Keep, LINK_Up},
            {3.375, 0, {}, 0, -1, LINK_Keep, LINK_Silent, {kSilent}},
            {60.0, 0, {}, 0, -1, LINK_Keep, LINK_Silent},
            {60.005,
             1,
             {},
             0,
             -1,
             LINK_Keep,
             LINK_Up,
             {"INFO: Status Frames From /dev/ttySAC1 Again After 57.6 s of Silence."}},
        },
        s);
    // Silence leaves the port open, so its end does not count as a reconnection.
    EXPECT_EQ(s.reconnections, 0u);
}

// The loss at 0.25 sets a grid of attempts at 1.25, 2.25 and 3.25. The poll at 2.75 makes the
// attempt due at 2.25, yet the next stays at 3.25 and does not move to 3.75. A second hang-up at
// 0.5 and the failed attempts add no messages. The time away, 3.0 s, runs from the loss to the
// success.
TEST(LinkSupervision, LostPortIsClosedThenTriedEverySecondWithoutAWordUntilBack) {
    LinkSupervisor s;
    RunScript(
        {
            // The frames of the poll that met the hang-up are still counted as seen.
            {0.25,
             3,
             {PORT_HangUp, 0},
             0,
             -1,
             LINK_ClosePort,
             LINK_PortLost,
             {"ERROR: " + kLost},
             {"Error-Level-0: " + kLost}},
            {0.5, 0, {PORT_HangUp, 0}, 0, -1, LINK_Keep, LINK_PortLost},
            {1.24, 0, {}, 0, -1, LINK_Keep, LINK_PortLost},
            {1.25, 0, {}, 0, 0, LINK_ReopenPort, LINK_PortLost},
            {1.5, 0, {}, 0, -1, LINK_Keep, LINK_PortLost},
            // A late poll does not shift the attempts that follow.
            {2.75, 0, {}, 0, 0, LINK_ReopenPort, LINK_PortLost},
            {3.24, 0, {}, 0, -1, LINK_Keep, LINK_PortLost},
            {3.25,
             0,
             {},
             0,
             1,
             LINK_ReopenPort,
             LINK_Starting,
             {"INFO: Serial Port /dev/ttySAC1 Back After 3.0 s, CMD_SYS_Init Sent."},
             {"Info-Level-0: Serial Port /dev/ttySAC1 Back After 3.0 s, CMD_SYS_Init Sent."}},
            // Silence counts from the reopening.
            {4.24, 0, {}, 0, -1, LINK_Keep, LINK_Starting},
            {4.25, 0, {}, 0, -1, LINK_Keep, LINK_Silent, {kSilent}},
            {4.375,
             1,
             {},
             0,
             -1,
             LINK_Keep,
             LINK_Up,
             {"INFO: Status Frames From /dev/ttySAC1 Again After 1.1 s of Silence."}},
        },
        s);
    EXPECT_EQ(s.reconnections, 1u);
}

// The system's error text is appended for read and write errors. A removed node carries ENOENT,
// but its message leaves that out.
TEST(LinkSupervision, EveryCauseOfLossIsNamed) {
    struct Case {
        PortLoss loss;
        const char* reason;
    };
    const Case cases[] = {
        {{PORT_HangUp, 0}, "hang-up"},
        {{PORT_Error, 0}, "error condition on the descriptor"},
        {{PORT_ReadError, EIO}, "read error: Input/output error"},
        {{PORT_WriteError, ENXIO}, "write error: No such device or address"},
        {{PORT_Removed, ENOENT}, "device node removed"},
        {{PORT_Replaced, 0}, "device node replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A fresh supervisor for each cause, since a loss is reported just once while the port
        // stays away.
        LinkSupervisor s;
        LinkSupervisorStart(s, "/tmp/x", 0.0);
        const LinkStep step = LinkSupervise(s, LinkPoll{0.1, 0, c.loss, 0});
        // Must hold before messages[0] is read, so it ends the test on failure.
        ASSERT_EQ(step.count, 1);
        EXPECT_EQ(step.messages[0].text, std::string("Serial Port /tmp/x Lost: ") + c.reason +
                                             "! Reopening It Every Second.");
    }
}

// Each warning gives the growth of the running count since the previous warning. The first, at
// 0.375, reports 1 at once; the rise to 4 at 0.5 waits, and at 1.375 the count of 5 is reported as
// 4 more. The sixth refusal is seen at 2.3 but told at 2.375, a full second after the last
// warning. At 9.0 the count has not grown, so nothing is said.
TEST(LinkSupervision, CommandsRefusedWhileAwayAreCountedAtMostOnceASecond) {
    LinkSupervisor s;
    RunScript(
        {
            {0.25,
             0,
             {PORT_ReadError, EIO},
             0,
             -1,
             LINK_ClosePort,
             LINK_PortLost,
             {"ERROR: Serial Port /dev/ttySAC1 Lost: read error: Input/output error! Reopening "
              "It Every Second."},
             {"Error-Level-0: Serial Port /dev/ttySAC1 Lost: read error: Input/output error! "
              "Reopening It Every Second."}},
            {0.375,
             0,
             {},
             1,
             -1,
             LINK_Keep,
             LINK_PortLost,
             {"WARNING: Serial Port /dev/ttySAC1 Away: 1 Commands Not Sent!"}},
            {0.5, 0, {}, 4, -1, LINK_Keep, LINK_PortLost},
            {1.25, 0, {}, 4, 0, LINK_ReopenPort, LINK_PortLost},
            {1.375,
             0,
             {},
             5,
             -1,
             LINK_Keep,
             LINK_PortLost,
             {"WARNING: Serial Port /dev/ttySAC1 Away: 4 Commands Not Sent!"}},
            {2.25,
             0,
             {},
             5,
             1,
             LINK_ReopenPort,
             LINK_Starting,
             {"INFO: Serial Port /dev/ttySAC1 Back After 2.0 s, CMD_SYS_Init Sent."},
             {"Info-Level-0: Serial Port /dev/ttySAC1 Back After 2.0 s, CMD_SYS_Init Sent."}},
            // One refused just before the reopening is still reported, after the pause.
            {2.3, 1, {}, 6, -1, LINK_Keep, LINK_Up},
            {2.375,
             1,
             {},
             6,
             -1,
             LINK_Keep,
             LINK_Up,
             {"WARNING: Serial Port /dev/ttySAC1 Away: 1 Commands Not Sent!"}},
            {9.0, 1, {}, 6, -1, LINK_Keep, LINK_Up},
        },
        s);
}

// Asking changes the state: a true answer uses up the check and starts a new wait. That is why
// 11.9 is refused after 11.0 was granted, although 10.0 is almost two seconds back.
TEST(LinkSupervision, PathIsCheckedOnceASecondWhileThePortIsOpen) {
    LinkSupervisor s;
    LinkSupervisorStart(s, kPort, 10.0);
    EXPECT_FALSE(LinkPathCheckDue(s, 10.5));
    EXPECT_TRUE(LinkPathCheckDue(s, 11.0));
    EXPECT_FALSE(LinkPathCheckDue(s, 11.9));
    EXPECT_TRUE(LinkPathCheckDue(s, 12.3));
    LinkSupervise(s, LinkPoll{12.4, 0, {PORT_HangUp, 0}, 0});
    EXPECT_FALSE(LinkPathCheckDue(s, 20.0)) << "no path to check while the port is away";
    // This poll asks for the reopening, which has been due since 13.4, so the outcome reported
    // next answers a real request.
    LinkSupervise(s, LinkPoll{20.0, 0, {}, 0});
    LinkReopened(s, 20.0, true);
    // The wait restarts at the reopening, 20.0, and not at the last check before the loss.
    EXPECT_FALSE(LinkPathCheckDue(s, 20.5));
    EXPECT_TRUE(LinkPathCheckDue(s, 21.0));
}

}  // namespace

namespace {

// A port missing at start is tried at once and then on the lost port's grid; its arrival is
// told, but it is no reconnection.
TEST(LinkSupervision, PortMissingAtStartIsTriedAtOnceThenEverySecond) {
    // Starting away sets LINK_PortLost without a loss message, and the first attempt is due at the
    // start time itself. After the failure at 10.0 the next attempt comes at 11.0.
    LinkSupervisor s;
    LinkSupervisorStartAway(s, kPort, 10.0);
    EXPECT_EQ(s.state, static_cast<uint32_t>(LINK_PortLost));
    struct Case {
        double t;
        int action;
    };
    for (const Case& c : {Case{10.0, LINK_ReopenPort}, Case{10.5, LINK_Keep},
                          Case{10.99, LINK_Keep}, Case{11.0, LINK_ReopenPort}}) {
        SCOPED_TRACE(c.t);
        const LinkStep step = LinkSupervise(s, LinkPoll{c.t, 0, {PORT_Usable, 0}, 0});
        EXPECT_EQ(step.action, c.action);
        EXPECT_EQ(step.count, 0);
        // The request at 11.0 is left unanswered here and gets its successful outcome after the
        // loop.
        if (step.action == LINK_ReopenPort && c.t < 11.0) {
            EXPECT_EQ(LinkReopened(s, c.t, false).count, 0);
        }
    }
    // The first arrival is worded as Opened, with the time since the start; a port that returns
    // after a loss is worded as Back.
    const LinkStep back = LinkReopened(s, 11.0, true);
    ASSERT_EQ(back.count, 1);
    EXPECT_EQ(back.messages[0].text,
              "Serial Port /dev/ttySAC1 Opened After 1.0 s, CMD_SYS_Init Sent.");
    EXPECT_EQ(s.state, static_cast<uint32_t>(LINK_Starting));
    EXPECT_EQ(s.reconnections, 0u);
    // A later loss is a loss like any other.
    LinkSupervise(s, LinkPoll{11.5, 0, {PORT_HangUp, 0}, 0});
    // One second after the loss at 11.5 an attempt is due, and its success is the first to raise
    // the reconnection count.
    LinkSupervise(s, LinkPoll{12.5, 0, {PORT_Usable, 0}, 0});
    const LinkStep again = LinkReopened(s, 12.5, true);
    ASSERT_EQ(again.count, 1);
    EXPECT_NE(again.messages[0].text.find(" Back After 1.0 s"), std::string::npos);
    EXPECT_EQ(s.reconnections, 1u);
}

// Runs for both modes, because the hints about cable, option, variable and simulator must be
// present in either.
TEST(LinkSupervision, MissingPortLineSaysWhatToCheckAndWhatHappens) {
    for (bool waiting : {true, false}) {
        const std::string text = MissingPortText(kPort, ENOENT, waiting);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // Searching backwards from position 0 can match only at the beginning, so this tests the
        // prefix without scanning the whole text.
        EXPECT_EQ(text.rfind("level0_node: cannot open the serial port /dev/ttySAC1 (No such "
                             "file or directory): ",
                             0),
                  0u);
        for (const char* hint : {"cable", "--port", "PORT", "motion_sim"})
            EXPECT_NE(text.find(hint), std::string::npos) << hint;
        // The two phrases exclude each other: a waiting program says that it waits, and one that
        // does not wait names --wait-port instead.
        EXPECT_EQ(text.find("is waiting for it") != std::string::npos, waiting);
        EXPECT_EQ(text.find("--wait-port") != std::string::npos, !waiting);
    }
}

}  // namespace
