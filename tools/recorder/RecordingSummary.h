// What l0rec tells about a recording: frames per second, broken frames and their causes, gaps
// in the controller's stream, commands by sender, link losses. Pure: records in, text out.
#ifndef RECORDINGSUMMARY_H
#define RECORDINGSUMMARY_H

#include "RecordingFormat.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// Longest pause between two good frames that is no gap worth listing.
constexpr double RECORDING_GAP_S = 0.1;

struct RejectedBytes {
    double t_s;     // seconds since the first record
    uint8_t kind;   // REC_FrameBroken or REC_Noise
    uint8_t cause;  // RecordCause
    uint8_t len;
};

struct FrameGap {
    double t_s;  // where the gap began: the last good frame before it
    double gap_s;
};

struct LinkLoss {
    double t_s;
    double away_s;  // until the port opened again; -1 when it did not within the recording
    int err;        // errno of the read or write that lost it, 0 for a hang-up or a removal
};

struct RecordingSummary {
    size_t records;
    double gap_s;   // the pause from which on it lists a gap
    uint32_t runs;  // node starts seen
    int64_t first_realtime_ns;
    double duration_s;
    uint32_t good, broken, noise, noise_bytes;
    uint32_t sent, sent_failed;
    uint32_t queue_commands, signal_commands;
    uint32_t dropped;  // records the recorder could not keep
    std::map<std::string, uint32_t> broken_by_cause;
    std::vector<uint32_t> good_per_second;  // whole seconds from the first record, when listed
    bool per_second_listed;     // false: the span has more seconds than there are records
    uint64_t whole_seconds;     // before the one of the last good frame
    double fps_mean;            // good frames over the duration
    uint32_t fps_min, fps_max;  // over the whole seconds
    std::vector<RejectedBytes> rejected;
    std::vector<FrameGap> gaps;
    std::map<std::string, uint32_t> commands_by_sender;  // "queue", "pid 1234"
    std::map<std::string, uint32_t> commands_by_word;    // "forward", "stop", ...
    std::map<std::string, uint32_t> sent_by_word;        // "init", "forward", ...
    std::vector<LinkLoss> losses;
};

// "forward", "turnleft", "init", ... for a command frame's bytes; "" when they are none.
std::string CommandFrameWord(const unsigned char* frame, size_t len);
// The word of a command record from the queue (host order), or of a motion signal.
std::string QueueCommandWord(const RecordEntry& r);
std::string SignalCommandWord(int signum, int value);

RecordingSummary SummarizeRecording(const std::vector<RecordEntry>& records,
                                    double gap_s = RECORDING_GAP_S);

void WriteRecordingSummary(std::ostream& os, const RecordingSummary& s);
// One JSON object and a line end.
void WriteRecordingSummaryJson(std::ostream& os, const RecordingSummary& s);

#endif
