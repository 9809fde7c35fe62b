// A recording as a viewer's messages: the recorded line decoded as the node decodes it (frame
// check, status decoding, the node's own dead reckoning), each record turned into the messages
// of FoxgloveChannels. Pure: records in, (topic, time, JSON) out, one record at a time, so that a
// recording of any length is exported in the memory of one record.
#ifndef RECORDINGEXPORT_H
#define RECORDINGEXPORT_H

#include "DeadReckon.h"
#include "FoxgloveChannels.h"
#include "RecordingFormat.h"
#include "SimWorld.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Takes each message: its topic (FoxgloveTopic), its log time (the wall clock of the record
// that caused it, ns) and its JSON text.
typedef std::function<void(int topic, int64_t log_time_ns, const std::string& json)> ExportSink;

// /path is published at most this often while the track grows, and once at the end.
constexpr int64_t EXPORT_PATH_PERIOD_NS = 1000000000LL;
// /link: once a second of the recording.
constexpr int64_t EXPORT_LINK_PERIOD_NS = 1000000000LL;
// A command taken from the queue or a signal is matched to the frame it caused within this.
constexpr int64_t EXPORT_COMMAND_MATCH_NS = 1000000000LL;

struct PendingCommand {
    bool from_signal;
    uint16_t serial;  // a queue command's; a signal's is known only from its frame
    int32_t pid;
    int64_t monotonic_ns;
};

// What the export has counted, for its report and the tests.
struct ExportCounts {
    uint32_t records;
    uint32_t good, broken, noise_runs, sent, queue, signals, losses, dropped, runs;
    uint64_t noise_bytes;
    uint32_t messages[TOPIC_Count];
};

struct RecordingExport {
    std::vector<SceneSegment> walls;  // the world for /scene, if any
    double robot_radius_mm;
    ExportCounts counts;
    bool started;
    int64_t next_link_ns;  // realtime of the next /link
    int64_t last_realtime_ns;
    // The node's pose, reset as the node resets it (start, port back).
    NodePose pose;
    // The previous good frame of this port session, for rates and events.
    bool have_prev;
    sensor_info prev_sensor;
    MotionRes_t prev_res;
    int64_t prev_monotonic_ns;
    int64_t last_good_monotonic_ns;  // -1: none in this run
    FoxglovePath path;
    bool path_unpublished;
    int64_t path_published_ns;  // realtime; -1 never
    // A run of noise records, told as one line when it ends.
    uint32_t noise_run_bytes;
    int64_t noise_run_realtime_ns;
    bool port_closed;
    int64_t closed_monotonic_ns;
    std::vector<PendingCommand> pending;
    FoxgloveLink link;
    std::string text;  // scratch, reused for every message
};

// The simulator's world as the lines of /scene, in odom: the node's reckoning starts at the
// world's start pose, so the world is drawn as seen from there. Walls, the sides of boxes, the
// borders of the floor and of ramps.
std::vector<SceneSegment> WorldSceneSegments(const SimWorld& w);

// `walls` empty and `robot_radius_mm` ROBOT_OUTLINE_RADIUS_MM without a world.
void ExportBegin(RecordingExport& e, const std::vector<SceneSegment>& walls,
                 double robot_radius_mm = ROBOT_OUTLINE_RADIUS_MM);
void ExportRecord(RecordingExport& e, const RecordEntry& r, const ExportSink& sink);
// A file that ended inside a block: its records up to there were exported; this says so.
void ExportCutShort(RecordingExport& e, const std::string& file, const ExportSink& sink);
// Packets of a file that are no records (another program's, or damaged): left out, and told
// in /log with `text`.
void ExportLeftOut(RecordingExport& e, const std::string& text, const ExportSink& sink);
// The last noise run, /path and /link.
void ExportFinish(RecordingExport& e, const ExportSink& sink);

#endif
