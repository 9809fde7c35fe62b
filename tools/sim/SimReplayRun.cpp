// The replay's moving of bytes: the recorded inbound bytes into the pty at their times, the
// recorded commands to the node's queue and signals, and the node's frames read back.
#include "LinkFrames.h"
#include "NodeChannels.h"
#include "RecordingReader.h"
#include "SimLine.h"
#include "SimOptions.h"
#include "SimReplay.h"

#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

namespace {

// Monotonic, so setting the system's clock during a replay does not shift what is due.
double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The node's command frames, reassembled from whatever the pty hands over.
struct FrameReader {
    // buf and count outlive a call to Take: a frame that arrives in two reads is finished by a
    // later one.
    unsigned char buf[CMD_FRAME_LEN] = {};
    size_t count = 0;

    void Take(int fd, std::vector<ReplayBytes>& frames) {
        // Ends only when read gives no bytes or fails, so the descriptor must be non-blocking or
        // the replay would hang here. Each read asks for no more than the room left in buf, and a
        // whole frame is copied out before buf is filled again.
        for (;;) {
            const ssize_t n = read(fd, buf + count, sizeof buf - count);
            if (n <= 0) return;
            if (AssembleFrame(buf, sizeof buf, Frame_Head_ARM2STM, count, static_cast<size_t>(n)) ==
                0)
                frames.emplace_back(buf, buf + sizeof buf);
        }
    }
};

// Posts and signals as the recorded senders did; each kind of failure is said once.
class CommandIssuer {
public:
    ~CommandIssuer() {
        if (m_mq != static_cast<mqd_t>(-1)) mq_close(m_mq);
    }

    // A command that cannot be delivered is dropped and the replay goes on. The node's pid is read
    // anew for each signal, so a node restarted meanwhile is still found. The queue is opened at
    // the first message and, while m_mq is still -1, tried again at each later one.
    void Issue(const ReplayCommand& c) {
        std::string err;
        if (c.from_signal) {
            NodeStatus_t st;
            if (level0::ReadNodeStatus(st, err) != NODE_STATUS_Ok) {
                Say(m_said_signal, "cannot find the node to signal: " + err);
                return;
            }
            if (!level0::SignalNode(st.pid, c.signum, c.value, err))
                Say(m_said_signal, "cannot signal the node: " + err);
            return;
        }
        if (m_mq == static_cast<mqd_t>(-1) && !level0::OpenCommandQueue(m_mq, err)) {
            Say(m_said_queue, "cannot open " MQ_Command ": " + err);
            return;
        }
        if (mq_send(m_mq, reinterpret_cast<const char*>(c.message.data()), c.message.size(), 0) !=
            0)
            Say(m_said_queue,
                std::string("cannot post to " MQ_Command ": ") + std::strerror(errno));
    }

private:
    // The flag is never cleared: a second failure of the same kind stays silent, even after
    // successes in between.
    static void Say(bool& said, const std::string& text) {
        if (said) return;
        said = true;
        std::cerr << "motion_sim: replay: " << text << std::endl;
    }

    mqd_t m_mq = static_cast<mqd_t>(-1);
    bool m_said_queue = false;
    bool m_said_signal = false;
};

}  // namespace

// Reads, plans and checks before it makes the pty, so a refused recording leaves no link behind; a
// refusal returns 2, like an unreadable recording. After that one loop does everything in turn:
// read the node's frames, write what is due, issue commands, sleep until the next due time.
int RunReplay(const SimOptions& o, volatile sig_atomic_t& stop) {
    std::vector<RecordEntry> records;
    std::vector<std::string> cut;
    std::vector<ForeignPackets> foreign;
    std::string err;
    if (!ReadRecordings(o.replay, records, cut, err, &foreign)) {
        std::cerr << "motion_sim: " << err << "\n";
        return 2;
    }
    for (const ForeignPackets& f : foreign)
        std::cerr << "motion_sim: " << ForeignPacketsText(f) << "\n";
    for (const std::string& f : cut)
        std::cerr << "motion_sim: " << f
                  << " ends inside a block; replaying up to its last whole one\n";
    const ReplayPlan plan = MakeReplayPlan(records);
    const std::string refusal = ReplayRefusal(plan, o.speed);
    if (!refusal.empty()) {
        std::cerr << "motion_sim: replay: " << refusal << "\n";
        return 2;
    }

    PtyLine line;
    if (!OpenPty(line.master, line.slave, line.slave_name) || !ClaimLink(o.link, line.slave_name))
        return 1;
    std::cout << "motion_sim: " << o.link << " -> " << line.slave_name << " (replay of "
              << plan.inbound.size() << " inbound records and "
              << (o.replay_commands ? std::to_string(plan.commands.size()) : std::string("no"))
              << " commands at speed " << o.speed << ", from the node's first frame on"
              << (plan.signals_refused > 0 ? "; " + std::to_string(plan.signals_refused) +
                                                 " signal record(s) of a number other than 39, "
                                                 "40, 41 refused"
                                           : std::string())
              << ")" << std::endl;

    FrameReader reader;
    CommandIssuer issuer;
    std::vector<ReplayBytes> sent;
    // chunk_done counts the bytes of the current chunk already written, so a partial write resumes
    // in the middle of it on a later turn.
    size_t next_chunk = 0, chunk_done = 0, next_command = 0;
    const size_t commands = o.replay_commands ? plan.commands.size() : 0;
    bool played = false;
    // Negative until the node's first whole frame has been read; until then nothing is played.
    double t0 = -1;
    const double start = Now();
    while (!stop) {
        const double now = Now();
        if (o.duration > 0 && now - start >= o.duration) break;
        reader.Take(line.master, sent);
        // The recording starts at its node's first frame; so does its replay.
        if (t0 < 0 && !sent.empty()) t0 = Now();
        bool line_full = false;
        if (t0 >= 0) {
            // Elapsed time turned into recorded time: 3 s after t0 at speed 2, everything up to
            // 6.0 s is due.
            const double at = (Now() - t0) * o.speed;
            while (next_chunk < plan.inbound.size() && plan.inbound[next_chunk].t_s <= at) {
                const ReplayBytes& b = plan.inbound[next_chunk].bytes;
                const ssize_t w = write(line.master, b.data() + chunk_done, b.size() - chunk_done);
                // A failed write leaves chunk_done as it is and is treated like a full line: the
                // same bytes are tried again.
                if (w > 0) chunk_done += static_cast<size_t>(w);
                if (chunk_done < b.size()) {
                    line_full = true;  // the node reads slower than the recording: wait for it
                    break;
                }
                chunk_done = 0;
                ++next_chunk;
            }
            // Not held back by a full line, so commands keep their times even when the inbound
            // bytes fall behind.
            while (next_command < commands && plan.commands[next_command].t_s <= at)
                issuer.Issue(plan.commands[next_command++]);
            // Said once. The loop then runs on, collecting the node's frames until stop or the
            // duration ends it.
            if (!played && next_chunk == plan.inbound.size() && next_command == commands) {
                played = true;
                std::cout << "motion_sim: replay played" << std::endl;
            }
        }
        double wait = 0.1;
        if (t0 >= 0) {
            // 1e9 stands for nothing left to play. With t0 at 100, a record due at 6 and speed 2,
            // the wake-up is at 103; at 102.95 that leaves 0.05 s.
            double due = 1e9;
            if (next_chunk < plan.inbound.size()) due = plan.inbound[next_chunk].t_s;
            if (next_command < commands) due = std::min(due, plan.commands[next_command].t_s);
            if (due < 1e9) wait = std::min(wait, t0 + due / o.speed - Now());
        }
        if (line_full) wait = std::min(wait, 0.002);
        if (o.duration > 0) wait = std::min(wait, start + o.duration - Now());
        // A due time already past gives a negative wait, which ppoll would reject as invalid.
        if (wait < 0) wait = 0;
        timespec ts{static_cast<time_t>(wait), static_cast<long>(std::fmod(wait, 1.0) * 1e9)};
        // Waiting for input too lets a frame from the node end the sleep early, so t0 is set close
        // to the first frame's arrival.
        pollfd p{line.master, POLLIN, 0};
        ppoll(&p, 1, &ts, nullptr);
    }
    // Picks up frames that came in after the loop's last read; without it they would be reported
    // as not sent.
    reader.Take(line.master, sent);
    WriteReplayReport(std::cout, plan, next_chunk, sent);
    std::cout.flush();
    ReleaseLink(o.link, line.slave_name);
    // Held open until now because on Linux a pty master whose slave nobody holds reports a
    // hang-up, and ppoll would then return at once instead of sleeping.
    close(line.slave);
    close(line.master);
    return 0;
}
