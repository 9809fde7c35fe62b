/*
 * Boils a list of records down to counts, gaps, losses and frame rates, and writes them as text or
 * as JSON. SummarizeRecording makes one pass over the records, then a second over the sorted
 * seconds of the good frames to get the rates; both writers only read its result. The word
 * functions turn command bytes and signals into the names under which commands are tallied, with
 * the same spelling for queue, signal and sent frames, so that the tallies can be compared. Times
 * in the summary are seconds from the first record's monotonic time.
 */
#include "RecordingSummary.h"

#include "COM_Protocol.h"
#include "Robot_Defines_IPC.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace {

std::string MotionWord(uint8_t move) {
    switch (move) {
        case CMD_MOVE_Stop:
            return "stop";
        case CMD_MOVE_Forward:
            return "forward";
        case CMD_MOVE_Forward_Free:
            return "forward_free";
        case CMD_MOVE_Backward:
            return "backward";
        case CMD_MOVE_Backward_Free:
            return "backward_free";
        case CMD_MOVE_TurnLeft:
            return "turnleft";
        case CMD_MOVE_TurnLeft_Free:
            return "turnleft_free";
        case CMD_MOVE_TurnRight:
            return "turnright";
        case CMD_MOVE_TurnRight_Free:
            return "turnright_free";
        default: {
            char text[16];
            // An unknown code keeps its value in the word, for example "motion 0x2a", so different
            // unknown codes are tallied apart.
            std::snprintf(text, sizeof text, "motion 0x%02x", move);
            return text;
        }
    }
}

double Seconds(int64_t ns) {
    return static_cast<double>(ns) * 1e-9;
}

// UTC with the milliseconds cut off, not rounded: 1500000000 ns gives 1970-01-01T00:00:01.500Z.
std::string WallClock(int64_t realtime_ns) {
    const time_t sec = static_cast<time_t>(realtime_ns / 1000000000);
    struct tm parts;
    gmtime_r(&sec, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>((realtime_ns / 1000000) % 1000));
    return std::string(text) + ms + "Z";
}

// Escapes quotes and backslashes only; control characters would go through as they are, so the
// text must hold none.
std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void WriteCounts(std::ostream& os, const std::map<std::string, uint32_t>& counts) {
    bool first = true;
    for (const auto& c : counts) {
        os << (first ? "" : ", ") << c.first << " " << c.second;
        first = false;
    }
    // Still true only if the map was empty.
    if (first) os << "none";
}

void WriteJsonCounts(std::ostream& os, const std::map<std::string, uint32_t>& counts) {
    os << "{";
    bool first = true;
    for (const auto& c : counts) {
        os << (first ? "" : ",") << JsonText(c.first) << ":" << c.second;
        first = false;
    }
    os << "}";
}

}  // namespace

// Gives an empty word for a frame that is too short or has another head byte, and the summary
// tallies it under that. A zero second byte means that the third holds a motion; otherwise the
// second is itself the system command.
std::string CommandFrameWord(const unsigned char* frame, size_t len) {
    if (len < CMD_FRAME_LEN || frame[0] != Frame_Head_ARM2STM) return "";
    switch (frame[1]) {
        case 0:
            return MotionWord(frame[2]);
        case CMD_SYS_Init:
            return "init";
        case CMD_SYS_Sleep:
            return "sleep";
        case CMD_SYS_Shut:
            return "shut";
        default: {
            char text[16];
            std::snprintf(text, sizeof text, "system 0x%02x", frame[1]);
            return text;
        }
    }
}

std::string QueueCommandWord(const RecordEntry& r) {
    // cmd_move is byte 3 of the command record.
    if (r.len < 12) return "short";
    return MotionWord(r.bytes[3]);
}

std::string SignalCommandWord(int signum, int value) {
    switch (signum) {
        case SIG_CMD_MOTION_FORWARD:
            // The sign picks the direction, and zero falls on the side of the negative values.
            return value > 0 ? "forward" : "backward";
        case SIG_CMD_MOTION_TURNLEFT:
            return value > 0 ? "turnleft" : "turnright";
        case SIG_CMD_MOTION_STOP:
            return "stop";
        default:
            return "signal " + std::to_string(signum);
    }
}

RecordingSummary SummarizeRecording(const std::vector<RecordEntry>& records, double gap_s) {
    RecordingSummary s{};
    s.records = records.size();
    s.gap_s = gap_s;
    // An empty list has no first record to count time from; everything stays zero except the gap
    // limit.
    if (records.empty()) return s;
    const int64_t t0 = records.front().monotonic_ns;
    s.first_realtime_ns = records.front().realtime_ns;
    int64_t last_good = -1;
    bool closed = false;
    // One entry per good frame, never one per second of the span: a recording whose records lie
    // years apart costs what its records cost.
    std::vector<uint64_t> good_seconds;
    for (const RecordEntry& r : records) {
        // Can be negative, if a later run's monotonic clock started lower than the first record's.
        // The duration then keeps its maximum so far.
        const double t = Seconds(r.monotonic_ns - t0);
        s.duration_s = std::max(s.duration_s, t);
        switch (r.kind) {
            case REC_FrameGood: {
                ++s.good;
                // A negative time is put in second 0, as converting it to an unsigned number would
                // be undefined.
                good_seconds.push_back(t < 0 ? 0 : static_cast<uint64_t>(t));
                // A gap is placed at the good frame before it: with a limit of 0.5 s, frames at
                // 2.0 and 2.7 s give a gap at 2.0 s of 0.7 s. One of exactly the limit is not
                // listed.
                if (last_good >= 0 && Seconds(r.monotonic_ns - last_good) > gap_s)
                    s.gaps.push_back(
                        {Seconds(last_good - t0), Seconds(r.monotonic_ns - last_good)});
                last_good = r.monotonic_ns;
                break;
            }
            case REC_FrameBroken:
                ++s.broken;
                ++s.broken_by_cause[RecordCauseName(r.cause)];
                s.rejected.push_back({t, r.kind, r.cause, r.len});
                break;
            case REC_Noise:
                ++s.noise;
                s.noise_bytes += r.len;
                s.rejected.push_back({t, r.kind, r.cause, r.len});
                break;
            case REC_FrameSent:
                ++s.sent;
                if (r.cause == REC_CAUSE_WriteFailed) ++s.sent_failed;
                ++s.sent_by_word[CommandFrameWord(r.bytes, r.len)];
                break;
            case REC_QueueCommand:
                ++s.queue_commands;
                ++s.commands_by_sender["queue"];
                ++s.commands_by_word[QueueCommandWord(r)];
                break;
            case REC_SignalCommand:
                ++s.signal_commands;
                ++s.commands_by_sender["pid " + std::to_string(r.pid)];
                ++s.commands_by_word[SignalCommandWord(r.signum, r.value)];
                break;
            case REC_PortClosed:
                // The -1 stands for "not back" until an opening of the port replaces it with the
                // time away. A node start in between clears `closed`, so the loss then stays open
                // for good.
                s.losses.push_back({t, -1.0, r.value});
                closed = true;
                break;
            case REC_PortOpened:
                if (closed && !s.losses.empty()) s.losses.back().away_s = t - s.losses.back().t_s;
                closed = false;
                break;
            case REC_Note:
                if (r.cause == REC_CAUSE_Start) {
                    ++s.runs;
                    // A new run: its first frame follows no frame of the last.
                    last_good = -1;
                    closed = false;
                }
                if (r.cause == REC_CAUSE_Dropped) s.dropped += static_cast<uint32_t>(r.value);
                break;
            default:
                break;
        }
    }
    s.fps_mean = s.duration_s > 0 ? s.good / s.duration_s : 0;
    // Only whole seconds: the last one is cut off by the end of the recording.
    std::sort(good_seconds.begin(), good_seconds.end());
    // The second of the last good frame, which is also the number of seconds before it. Frames at
    // 0.1, 0.6, 1.2 and 3.4 s give seconds 0, 0, 1 and 3, so `whole` is 3: second 0 counts 2,
    // second 1 counts 1, and second 3 is left out. Only two of the three whole seconds have
    // frames, so the minimum becomes 0 and the maximum is 2.
    const uint64_t whole = good_seconds.empty() ? 0 : good_seconds.back();
    s.whole_seconds = whole;
    // The list needs an entry for each second up to the last, empty ones too, so it is kept only
    // while there are fewer whole seconds than records. Two good frames a thousand seconds apart
    // get no list.
    s.per_second_listed = whole < records.size();
    uint64_t seconds_with_frames = 0;
    for (size_t i = 0; i < good_seconds.size();) {
        size_t j = i;
        while (j < good_seconds.size() && good_seconds[j] == good_seconds[i]) ++j;
        const uint32_t count = static_cast<uint32_t>(j - i);
        if (s.per_second_listed) {
            // The seconds come in rising order, so this only grows the list, and the seconds
            // skipped are filled with 0.
            s.good_per_second.resize(good_seconds[i] + 1, 0);
            s.good_per_second[good_seconds[i]] = count;
        }
        if (good_seconds[i] < whole) {
            // The first count is taken as it is, since the minimum starts at 0 and would otherwise
            // never leave it.
            s.fps_min = seconds_with_frames == 0 ? count : std::min(s.fps_min, count);
            s.fps_max = std::max(s.fps_max, count);
            ++seconds_with_frames;
        }
        i = j;
    }
    if (seconds_with_frames < whole) s.fps_min = 0;  // a whole second without a good frame
    return s;
}

void WriteRecordingSummary(std::ostream& os, const RecordingSummary& s) {
    // These settings are sticky and remain on the caller's stream afterwards. Precision drops to
    // one decimal for the frame rates and returns to three for the times.
    os << std::fixed << std::setprecision(3);
    os << "records: " << s.records << ", " << s.duration_s << " s";
    if (s.records > 0) os << " from " << WallClock(s.first_realtime_ns);
    os << ", " << s.runs << (s.runs == 1 ? " run" : " runs") << "\n";
    os << "frames: " << s.good << " good, " << s.broken << " broken, " << s.noise << " noise runs ("
       << s.noise_bytes << " bytes)\n";
    os << std::setprecision(1);
    os << "frames per second: " << s.fps_mean << " mean";
    if (s.whole_seconds > 0) os << ", " << s.fps_min << " to " << s.fps_max << " in whole seconds";
    os << "\n";
    os << "broken frames by cause: ";
    WriteCounts(os, s.broken_by_cause);
    os << "\n";
    os << std::setprecision(3);
    for (const RejectedBytes& r : s.rejected)
        os << "  " << r.t_s << " s  " << RecordKindName(r.kind) << " (" << RecordCauseName(r.cause)
           << "), " << static_cast<int>(r.len) << " bytes\n";
    // The added half rounds to the nearest millisecond, so a product that falls a hair short of
    // 200 still prints as 200.
    os << "gaps over " << static_cast<long>(s.gap_s * 1000 + 0.5)
       << " ms between good frames: " << s.gaps.size() << "\n";
    for (const FrameGap& g : s.gaps) os << "  " << g.t_s << " s  " << g.gap_s << " s\n";
    os << "commands taken: " << s.queue_commands << " from the queue, " << s.signal_commands
       << " from signals; by sender: ";
    WriteCounts(os, s.commands_by_sender);
    os << "; by command: ";
    WriteCounts(os, s.commands_by_word);
    os << "\n";
    os << "frames sent: " << s.sent << " (" << s.sent_failed << " not whole): ";
    WriteCounts(os, s.sent_by_word);
    os << "\n";
    os << "link losses: " << s.losses.size() << "\n";
    for (const LinkLoss& l : s.losses) {
        os << "  " << l.t_s << " s  ";
        if (l.away_s < 0) {
            os << "not back";
        } else {
            os << "back after " << l.away_s << " s";
        }
        // An error number of 0 means there is no system error to put into words.
        if (l.err != 0) os << " (" << std::strerror(l.err) << ")";
        os << "\n";
    }
    os << "records dropped by the recorder: " << s.dropped << "\n";
}

void WriteRecordingSummaryJson(std::ostream& os, const RecordingSummary& s) {
    // Built in a stream of its own, so the caller's number format is neither used nor changed, and
    // the object is written in one go.
    std::ostringstream o;
    o << std::setprecision(6) << std::fixed;
    o << "{\"records\":" << s.records << ",\"gap_s\":" << s.gap_s << ",\"runs\":" << s.runs
      << ",\"start\":" << JsonText(s.records > 0 ? WallClock(s.first_realtime_ns) : "")
      << ",\"duration_s\":" << s.duration_s << ",\"frames\":{\"good\":" << s.good
      << ",\"broken\":" << s.broken << ",\"noise\":" << s.noise
      << ",\"noise_bytes\":" << s.noise_bytes << "}"
      << ",\"fps\":{\"mean\":" << s.fps_mean << ",\"min\":" << s.fps_min << ",\"max\":" << s.fps_max
      << ",\"per_second\":";
    if (s.per_second_listed) {
        o << "[";
        for (size_t i = 0; i < s.good_per_second.size(); ++i)
            o << (i ? "," : "") << s.good_per_second[i];
        o << "]";
    } else {
        // Tells a list that was not kept from one that is empty.
        o << "null";
    }
    o << "},\"broken_by_cause\":";
    WriteJsonCounts(o, s.broken_by_cause);
    o << ",\"rejected\":[";
    for (size_t i = 0; i < s.rejected.size(); ++i) {
        const RejectedBytes& r = s.rejected[i];
        o << (i ? "," : "") << "{\"t_s\":" << r.t_s
          << ",\"kind\":" << JsonText(RecordKindName(r.kind))
          << ",\"cause\":" << JsonText(RecordCauseName(r.cause))
          << ",\"bytes\":" << static_cast<int>(r.len) << "}";
    }
    o << "],\"gaps\":[";
    for (size_t i = 0; i < s.gaps.size(); ++i)
        o << (i ? "," : "") << "{\"t_s\":" << s.gaps[i].t_s << ",\"gap_s\":" << s.gaps[i].gap_s
          << "}";
    o << "],\"commands\":{\"queue\":" << s.queue_commands << ",\"signal\":" << s.signal_commands
      << ",\"by_sender\":";
    WriteJsonCounts(o, s.commands_by_sender);
    o << ",\"by_command\":";
    WriteJsonCounts(o, s.commands_by_word);
    o << "},\"sent\":{\"frames\":" << s.sent << ",\"not_whole\":" << s.sent_failed
      << ",\"by_command\":";
    WriteJsonCounts(o, s.sent_by_word);
    o << "},\"link_losses\":[";
    // A loss without a return keeps its away_s of -1 here, where the text form says "not back".
    for (size_t i = 0; i < s.losses.size(); ++i)
        o << (i ? "," : "") << "{\"t_s\":" << s.losses[i].t_s
          << ",\"away_s\":" << s.losses[i].away_s << ",\"errno\":" << s.losses[i].err << "}";
    o << "],\"dropped\":" << s.dropped << "}\n";
    os << o.str();
}
