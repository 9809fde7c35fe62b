/*
 * Turns a flight recording into a timed plan and judges a replay against it afterwards.
 * MakeReplayPlan sorts the first run's records into bytes to play, commands to issue and frames to
 * expect, and ReplayRefusal decides from that plan whether playing may start. When the playing is
 * over, WriteReplayReport hands the expected and the sent frames to CompareOutbound and prints the
 * first difference through DescribeCommandFrame. Nothing here keeps state between calls; a
 * ReplayDiff points into the vectors it was made from, so they must outlive it.
 */
#include "SimReplay.h"

#include "COM_Protocol.h"
#include "Robot_Defines_IPC.h"
#include "RecordingSummary.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>

namespace {

// The subtraction is done in whole nanoseconds, before the rounding of a double can touch it.
// Records from before the zero point clamp to 0 and so fall due as soon as the replay starts.
double Since(int64_t t_ns, int64_t zero_ns) {
    return std::max(0.0, static_cast<double>(t_ns - zero_ns) * 1e-9);
}

}  // namespace

ReplayPlan MakeReplayPlan(const std::vector<RecordEntry>& records) {
    ReplayPlan plan{};
    // The first run ends where a second node start begins.
    size_t end = records.size();
    // The first start record only arms the search. With starts at records 0, 40 and 90, end
    // becomes 40 and runs_left_out 2; records before the first start belong to the first run too.
    bool started = false;
    for (size_t i = 0; i < records.size(); ++i) {
        const RecordEntry& r = records[i];
        if (r.kind != REC_Note || r.cause != REC_CAUSE_Start) continue;
        if (started) {
            if (end == records.size()) end = i;
            ++plan.runs_left_out;
        }
        started = true;
    }
    int64_t zero = records.empty() ? 0 : records.front().monotonic_ns;
    // Bounded by end, so a frame of a later run cannot become the zero point. A run without any
    // sent frame counts from the first record instead.
    for (size_t i = 0; i < end; ++i) {
        if (records[i].kind == REC_FrameSent) {
            zero = records[i].monotonic_ns;
            break;
        }
    }
    for (size_t i = 0; i < end; ++i) {
        const RecordEntry& r = records[i];
        const double t = Since(r.monotonic_ns, zero);
        const ReplayBytes bytes(r.bytes, r.bytes + r.len);
        switch (r.kind) {
            // Broken frames and noise are played as well as good ones, so the node has to find its
            // frames in the same stream again.
            case REC_FrameGood:
            case REC_FrameBroken:
            case REC_Noise:
                plan.inbound.push_back({t, bytes});
                plan.inbound_bytes += bytes.size();
                break;
            case REC_FrameSent:
                if (r.cause != REC_CAUSE_WriteFailed) plan.outbound.push_back({t, bytes});
                break;
            case REC_QueueCommand: {
                // A message longer than a record keeps what the recording holds of it.
                ReplayBytes message = bytes;
                // value is the message's length: of 24 recorded bytes, a value of 10 keeps 10,
                // while 100 or a negative value keeps all 24.
                if (r.value >= 0 && static_cast<size_t>(r.value) < message.size())
                    message.resize(static_cast<size_t>(r.value));
                plan.commands.push_back({t, false, message, 0, 0});
                break;
            }
            case REC_SignalCommand:
                // Replaying any other number would send the node a signal it was never sent
                // as a command (a recording may hold anything): refused.
                if (r.signum != SIG_CMD_MOTION_FORWARD && r.signum != SIG_CMD_MOTION_TURNLEFT &&
                    r.signum != SIG_CMD_MOTION_STOP) {
                    ++plan.signals_refused;
                    break;
                }
                plan.commands.push_back({t, true, {}, r.signum, r.value});
                break;
            default:
                break;
        }
    }
    return plan;
}

std::string ReplayRefusal(const ReplayPlan& plan, double speed) {
    if (plan.inbound.empty() && plan.commands.empty())
        return "the recording holds nothing to play (no inbound bytes, no commands)";
    // The latest time of either list counts, even if the commands will not be posted. At speed 2 a
    // span of 14 days takes exactly 7 and is still played; a speed of 0 or less is reckoned as 1.
    double span = 0;
    for (const ReplayChunk& c : plan.inbound) span = std::max(span, c.t_s);
    for (const ReplayCommand& c : plan.commands) span = std::max(span, c.t_s);
    const double replay_s = speed > 0 ? span / speed : span;
    if (replay_s <= REPLAY_LONGEST_S) return "";
    char text[160];
    std::snprintf(text, sizeof text,
                  "the recording spans %.0f s (%.1f days) from the node's first frame; a replay "
                  "longer than %.0f days is refused",
                  span, span / 86400.0, REPLAY_LONGEST_S / 86400.0);
    return text;
}

ReplayDiff CompareOutbound(const std::vector<ReplayFrame>& recorded,
                           const std::vector<ReplayBytes>& sent) {
    // Frames are matched by position and bytes, not by time. Running to the longer length makes a
    // missing tail a difference: 5 recorded against 3 equal sent ones gives index 3 with sent
    // null.
    const size_t n = std::max(recorded.size(), sent.size());
    for (size_t i = 0; i < n; ++i) {
        const ReplayBytes* r = i < recorded.size() ? &recorded[i].bytes : nullptr;
        const ReplayBytes* s = i < sent.size() ? &sent[i] : nullptr;
        if (r == nullptr || s == nullptr || *r != *s) return {false, i, r, s};
    }
    return {true, n, nullptr, nullptr};
}

std::string DescribeCommandFrame(const ReplayBytes& frame) {
    std::string text;
    char hex[4];
    for (size_t i = 0; i < frame.size(); ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", frame[i]);
        text += hex;
    }
    const std::string word = CommandFrameWord(frame.data(), frame.size());
    // Bytes 1, 4 and 5 are read below without a length check, so a non-empty word must mean a
    // frame of at least six bytes. The serial is high byte first: 01 2c reads as 300.
    if (word.empty()) return text;
    text += " (" + word;
    if (frame[1] == 0) text += " serial " + std::to_string((frame[4] << 8) | frame[5]);
    return text + ")";
}

void WriteReplayReport(std::ostream& os, const ReplayPlan& plan, size_t chunks_played,
                       const std::vector<ReplayBytes>& sent) {
    const double length = plan.inbound.empty() ? 0.0 : plan.inbound.back().t_s;
    os << std::fixed << std::setprecision(3);
    os << "motion_sim: replay: " << chunks_played << " of " << plan.inbound.size()
       << " inbound records (" << plan.inbound_bytes << " bytes, " << length
       << " s recorded) played";
    if (plan.runs_left_out > 0)
        os << "; " << plan.runs_left_out << " later run(s) of the recording left out";
    if (plan.signals_refused > 0)
        os << "; " << plan.signals_refused
           << " signal record(s) of a number other than 39, 40, 41 refused";
    os << "\n";
    const ReplayDiff d = CompareOutbound(plan.outbound, sent);
    if (d.same) {
        os << "motion_sim: replay: the node's " << sent.size()
           << " command frames match the recording\n";
        return;
    }
    os << "motion_sim: replay: the node's command frames differ from the recording at frame "
       << d.index + 1 << " of " << plan.outbound.size() << " recorded";
    // The index lies within outbound only while recorded is not null; past its end there is no
    // time to print.
    if (d.recorded != nullptr) os << " (recorded at " << plan.outbound[d.index].t_s << " s)";
    os << ": recorded "
       << (d.recorded != nullptr ? DescribeCommandFrame(*d.recorded) : std::string("nothing more"))
       << ", sent "
       << (d.sent != nullptr ? DescribeCommandFrame(*d.sent) : std::string("nothing more")) << "\n";
}
