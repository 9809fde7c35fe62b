// The robot as a viewer's channels: the topics, their JSON schemas and the JSON text of each
// message, from the node's decoded state. One source for the recording's export and the live
// view, so that a layout made for one opens the other. No file format and no socket here.
//
// Units on the wire are the viewers' own where a Foxglove schema fixes them (metres, radians in
// quaternions, {sec, nsec} stamps of the wall clock); our own schemas keep the robot's units
// (millimetres, degrees, counter-clockwise positive) and say so in their field names.
#ifndef FOXGLOVECHANNELS_H
#define FOXGLOVECHANNELS_H

#include "LinkRecords.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum FoxgloveTopic : int {
    TOPIC_Pose = 0,  // foxglove.PoseInFrame in odom
    TOPIC_Tf,        // foxglove.FrameTransforms odom -> base_link
    TOPIC_Path,      // foxglove.PosesInFrame: the track so far, thinned
    TOPIC_Log,       // foxglove.Log: link losses, broken frames, aborts, safety flags, gaps
    TOPIC_Scene,     // foxglove.SceneUpdate: the robot's outline, the world's walls
    TOPIC_Status,    // level0.Status: motion state, serial, result, speed, turn rate
    TOPIC_Sensors,   // level0.Sensors: distance readings, SEN1 by name, gyro, wheel totals
    TOPIC_Commands,  // level0.Command: a command frame sent to the controller
    TOPIC_Link,      // level0.Link: the link's counters
    TOPIC_Count
};

struct FoxgloveChannelDef {
    const char* topic;        // "/pose"
    const char* schema_name;  // "foxglove.PoseInFrame"
    const char* schema;       // JSON schema text (draft 2020-12 keywords that draft 7 also reads)
};

// Indexed by FoxgloveTopic.
extern const FoxgloveChannelDef FOXGLOVE_CHANNELS[TOPIC_Count];

constexpr const char* FOXGLOVE_MESSAGE_ENCODING = "json";
constexpr const char* FOXGLOVE_SCHEMA_ENCODING = "jsonschema";
constexpr const char* FOXGLOVE_ODOM_FRAME = "odom";
constexpr const char* FOXGLOVE_BASE_FRAME = "base_link";
// The name a log line gives as its source.
constexpr const char* FOXGLOVE_LOG_NAME = "level0_node";

// The outline drawn for the robot in base_link: a round body and a stroke to its front. The
// simulator's default body (WORLD_DEFAULT_RADIUS_MM), which the export pins to it.
constexpr double ROBOT_OUTLINE_RADIUS_MM = 100.0;

// The track: a pose is kept when it lies 10 mm or 5 degrees from the last one kept. A longer
// track than FOXGLOVE_PATH_MAX_POSES drops every second pose, so that a message of it stays
// small however long the run; the shape stays, at a coarser step.
constexpr double FOXGLOVE_PATH_STEP_MM = 10.0;
constexpr double FOXGLOVE_PATH_STEP_DEG = 5.0;
constexpr size_t FOXGLOVE_PATH_MAX_POSES = 1000;

// foxglove.LogLevel
enum FoxgloveLogLevel : uint8_t {
    FOXGLOVE_LOG_Debug = 1,
    FOXGLOVE_LOG_Info = 2,
    FOXGLOVE_LOG_Warning = 3,
    FOXGLOVE_LOG_Error = 4,
    FOXGLOVE_LOG_Fatal = 5,
};

// A pose in the robot's units: millimetres and degrees, counter-clockwise positive.
struct PlanarPose {
    double x_mm;
    double y_mm;
    double heading_deg;
};

struct FoxglovePath {
    std::vector<PlanarPose> poses;
};

// Adds `p` when it is a step from the last pose kept (or the first); true when it did.
bool FoxglovePathAdd(FoxglovePath& path, const PlanarPose& p);

// What /status says beyond the frame: speed along the heading (negative backward) and turn rate
// (counter-clockwise positive), from two successive frames.
struct MotionRates {
    double speed_mm_s;
    double turn_rate_deg_s;
};

// Rates from the wheel ticks between two frames `dt_ns` apart (unsigned: the totals wrap), the
// motion state that says their direction, and the gyro's rate (clockwise positive, as the
// controller sends it). A `dt_ns` of 0 or less gives speed 0.
MotionRates FoxgloveMotionRates(uint8_t motion_state, uint32_t dl_ticks, uint32_t dr_ticks,
                                int64_t dt_ns, float gyro_rate_deg_s);

// A command frame sent to the controller, as /commands tells it.
struct FoxgloveCommand {
    const unsigned char* frame;  // the bytes written (a command frame, or what was written)
    size_t len;
    const char* sent_by;  // "queue", "signal", "node" (init, final stop), "" when unknown
    int32_t sender_pid;   // a signal's sender, else 0
    bool written_whole;
};

// The link's counters as /link tells them, since the start of the recording or the node.
struct FoxgloveLink {
    uint32_t frames_good;
    uint32_t frames_broken;
    uint64_t noise_bytes;
    uint32_t reconnections;
    uint32_t records_dropped;  // lost by the recorder; 0 live
    const char* state;         // NodeLinkStateName's word, or "" when not known
};

// One line for /log.
struct FoxgloveLogLine {
    uint8_t level;  // FoxgloveLogLevel
    std::string message;
};

// Log lines for what changed from one decoded frame to the next: a command's result becoming
// an abort, a safety flag of SEN1 coming or going. `prev_*` null for the first frame (then
// only flags already set and an abort in hand are told).
void FoxgloveFrameEvents(const sensor_info* prev_sensor, const MotionRes_t* prev_res,
                         const sensor_info& sensor, const MotionRes_t& res,
                         std::vector<FoxgloveLogLine>& out);

// The log texts of the link's events, shared so that both programs say the same.
std::string FoxglovePortLostText(int err);                  // "port lost" (with the errno's words)
std::string FoxglovePortBackText(double away_s);            // negative away_s: not known
std::string FoxgloveBrokenText(uint8_t cause, size_t len);  // RecordCause
std::string FoxgloveNoiseText(size_t len);
std::string FoxgloveGapText(double gap_s);

// The messages. `t_ns` is the wall clock (CLOCK_REALTIME) in ns, the message's `timestamp`.
std::string FoxglovePoseJson(int64_t t_ns, const PlanarPose& p);
std::string FoxgloveTfJson(int64_t t_ns, const PlanarPose& p);
std::string FoxglovePathJson(int64_t t_ns, const FoxglovePath& path);
std::string FoxgloveLogJson(int64_t t_ns, const FoxgloveLogLine& line);
// A wall of the world: a segment in odom, in millimetres.
struct SceneSegment {
    double x0_mm, y0_mm, x1_mm, y1_mm;
};
// The robot's outline (entity "robot", locked to base_link) and, when `walls` is not empty,
// the world (entity "world", in odom).
std::string FoxgloveSceneJson(int64_t t_ns, const std::vector<SceneSegment>& walls);
// The same with the robot's body of `robot_radius_mm` (a world file's body).
std::string FoxgloveSceneJson(int64_t t_ns, const std::vector<SceneSegment>& walls,
                              double robot_radius_mm);
std::string FoxgloveStatusJson(int64_t t_ns, const MotionStat_t& state, const MotionRes_t& res,
                               const MotionRates& rates);
std::string FoxgloveSensorsJson(int64_t t_ns, const sensor_info& s);
std::string FoxgloveCommandJson(int64_t t_ns, const FoxgloveCommand& c);
std::string FoxgloveLinkJson(int64_t t_ns, const FoxgloveLink& l);

// Appenders behind the functions above, for a caller that builds many messages into one buffer.
void AppendFoxglovePoseJson(std::string& out, int64_t t_ns, const PlanarPose& p);
void AppendFoxgloveTfJson(std::string& out, int64_t t_ns, const PlanarPose& p);
void AppendFoxgloveStatusJson(std::string& out, int64_t t_ns, const MotionStat_t& state,
                              const MotionRes_t& res, const MotionRates& rates);
void AppendFoxgloveSensorsJson(std::string& out, int64_t t_ns, const sensor_info& s);

#endif
