// motion_sim --replay: a node's flight recording played back into the line, and the command
// frames a node sends meanwhile held against those the recorded node sent. The plan and the
// comparison are pure; RunReplay moves the bytes.
#ifndef SIMREPLAY_H
#define SIMREPLAY_H

#include "RecordingFormat.h"

#include <signal.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

struct SimOptions;

using ReplayBytes = std::vector<unsigned char>;

// What the recorded node read in one go, at `t_s` after it sent its first frame.
struct ReplayChunk {
    double t_s;
    ReplayBytes bytes;
};

// A command the recorded node took: a queue message (its bytes) or a motion signal.
struct ReplayCommand {
    double t_s;
    bool from_signal;
    ReplayBytes message;
    int signum;
    int value;
};

struct ReplayFrame {
    double t_s;
    ReplayBytes bytes;
};

struct ReplayPlan {
    std::vector<ReplayChunk> inbound;     // every byte the node read, in order
    std::vector<ReplayFrame> outbound;    // the frames it wrote whole
    std::vector<ReplayCommand> commands;  // in the order taken
    size_t inbound_bytes;
    size_t runs_left_out;    // later node starts in the recording, not played
    size_t signals_refused;  // signal records of a number that is no motion signal
};

// The longest replay that starts at all, in seconds of replay time: a recording whose records
// lie years apart would otherwise only wait.
constexpr double REPLAY_LONGEST_S = 7 * 24 * 3600.0;

// Why a plan is not played ("" when it is): nothing to play, or longer than REPLAY_LONGEST_S at
// `speed`.
std::string ReplayRefusal(const ReplayPlan& plan, double speed);

// The first run of the records: times from its first frame sent (the node's init frame, with
// which a replay starts too), never before 0.
ReplayPlan MakeReplayPlan(const std::vector<RecordEntry>& records);

struct ReplayDiff {
    bool same;
    size_t index;                 // of the first frame that differs, when not the same
    const ReplayBytes* recorded;  // nullptr: the recording has no more
    const ReplayBytes* sent;      // nullptr: the node sent no more
};

ReplayDiff CompareOutbound(const std::vector<ReplayFrame>& recorded,
                           const std::vector<ReplayBytes>& sent);

// "42 00 80 00 ... (forward serial 7)".
std::string DescribeCommandFrame(const ReplayBytes& frame);

// The replay's closing lines: what was played, and where the node's frames first differed.
void WriteReplayReport(std::ostream& os, const ReplayPlan& plan, size_t chunks_played,
                       const std::vector<ReplayBytes>& sent);

// The replay itself on a pty at `o.link`: 0, 1 when the line cannot be made, 2 when a
// recording cannot be read. Ends at `stop` or after o.duration.
int RunReplay(const SimOptions& o, volatile sig_atomic_t& stop);

#endif
