/*
 * Turns poses, sensor frames, commands and link counters into JSON text for nine Foxglove
 * channels, and holds the schema that describes the messages of each. Messages are built by
 * appending pieces to a string, and shared helpers write the numbers, times, poses and scene
 * entities, so units and rounding agree between channels. Lengths come in as millimetres and
 * headings as degrees; poses and scene points leave as metres and quaternions, while the level0
 * channels keep mm, cm and degrees. No state is kept here: the caller holds the track so far and
 * the previous frame, and passes them in. Schemas and writers are tied only by hand, so a key
 * changed in one has to be changed in the other.
 */
#include "FoxgloveChannels.h"

#include "COM_Protocol.h"
#include "DeadReckon.h"
#include "IrRanger.h"
#include "LinkFrames.h"
#include "RecordingFormat.h"
#include "RecordingSummary.h"
#include "SensorText.h"
#include "StateJson.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Pieces of the schemas, each written once.
#define TIME_SCHEMA                                                                          \
    "{\"type\":\"object\",\"title\":\"time\",\"properties\":{\"sec\":{\"type\":\"integer\"," \
    "\"minimum\":0},\"nsec\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":999999999}},"   \
    "\"required\":[\"sec\",\"nsec\"]}"
// The title is pasted in by joining adjacent string literals, so the argument has to be a literal,
// not a variable. Vector3 and Point3 share this shape and differ only in that title.
#define XYZ_SCHEMA(title)                                                                 \
    "{\"title\":\"" title                                                                 \
    "\",\"type\":\"object\",\"properties\":{\"x\":{\"type\":\"number\"},\"y\":{\"type\":" \
    "\"number\"},\"z\":{\"type\":\"number\"}},\"required\":[\"x\",\"y\",\"z\"]}"
#define QUATERNION_SCHEMA                                                                     \
    "{\"title\":\"foxglove.Quaternion\",\"type\":\"object\",\"properties\":{\"x\":{\"type\":" \
    "\"number\"},\"y\":{\"type\":\"number\"},\"z\":{\"type\":\"number\"},\"w\":{\"type\":"    \
    "\"number\"}},\"required\":[\"x\",\"y\",\"z\",\"w\"]}"
// The nested macros are joined at compile time, so a schema that uses this one is still a single
// constant string.
#define POSE_SCHEMA                                                                              \
    "{\"title\":\"foxglove.Pose\",\"type\":\"object\",\"properties\":{\"position\":" XYZ_SCHEMA( \
        "foxglove.Vector3") ",\"orientation\":" QUATERNION_SCHEMA                                \
                            "},\"required\":[\"position\",\"orientation\"]}"
// Components run from 0 to 1, not to 255; the colour literals in FoxgloveSceneJson keep to that.
#define COLOR_SCHEMA                                                                              \
    "{\"title\":\"foxglove.Color\",\"type\":\"object\",\"properties\":{\"r\":{\"type\":"          \
    "\"number\","                                                                                 \
    "\"minimum\":0,\"maximum\":1},\"g\":{\"type\":\"number\",\"minimum\":0,\"maximum\":1},\"b\":" \
    "{\"type\":\"number\",\"minimum\":0,\"maximum\":1},\"a\":{\"type\":\"number\",\"minimum\":0," \
    "\"maximum\":1}},\"required\":[\"r\",\"g\",\"b\",\"a\"]}"
// Leaves the element type open. It stands for the lists that the scene writer sends empty, so
// filling one of them calls for a real item schema here.
#define ARRAY_SCHEMA "{\"type\":\"array\"}"

// Matches AppendFoxglovePoseJson, which writes the three required keys.
const char kPoseInFrame[] =
    "{\"title\":\"foxglove.PoseInFrame\",\"description\":\"The robot's dead-reckoned pose\","
    "\"type\":\"object\",\"properties\":{\"timestamp\":" TIME_SCHEMA
    ",\"frame_id\":{\"type\":\"string\"},\"pose\":" POSE_SCHEMA
    "},\"required\":[\"timestamp\",\"frame_id\",\"pose\"]}";

// The message is a list of transforms although AppendFoxgloveTfJson puts just one in it.
const char kFrameTransforms[] =
    "{\"title\":\"foxglove.FrameTransforms\",\"description\":\"odom to base_link\",\"type\":"
    "\"object\",\"properties\":{\"transforms\":{\"type\":\"array\",\"items\":{\"title\":"
    "\"foxglove.FrameTransform\",\"type\":\"object\",\"properties\":{\"timestamp\":" TIME_SCHEMA
    ",\"parent_frame_id\":{\"type\":\"string\"},\"child_frame_id\":{\"type\":\"string\"},"
    "\"translation\":" XYZ_SCHEMA(
        "foxglove.Vector3") ",\"rotation\":" QUATERNION_SCHEMA
                            "},\"required\":[\"timestamp\",\"parent_frame_id\",\"child_frame_id\","
                            "\"translation\","
                            "\"rotation\"]}}},\"required\":[\"transforms\"]}";

const char kPosesInFrame[] =
    "{\"title\":\"foxglove.PosesInFrame\",\"description\":\"The track so far\",\"type\":"
    "\"object\",\"properties\":{\"timestamp\":" TIME_SCHEMA
    ",\"frame_id\":{\"type\":\"string\"},\"poses\":{\"type\":\"array\",\"items\":" POSE_SCHEMA
    "}},\"required\":[\"timestamp\",\"frame_id\",\"poses\"]}";

const char kLog[] =
    "{\"title\":\"foxglove.Log\",\"description\":\"What happened on the link and to the robot\","
    "\"type\":\"object\",\"properties\":{\"timestamp\":" TIME_SCHEMA
    ",\"level\":{\"title\":\"foxglove.LogLevel\",\"type\":\"integer\",\"minimum\":0,\"maximum\":5},"
    "\"message\":{\"type\":\"string\"},\"name\":{\"type\":\"string\"},\"file\":{\"type\":"
    "\"string\"},\"line\":{\"type\":\"integer\",\"minimum\":0}},\"required\":[\"timestamp\","
    "\"level\",\"message\",\"name\",\"file\",\"line\"]}";

// Every primitive list of an entity is required, used or not. AppendEntityHead and
// AppendEntityTail therefore write the unused ones as empty arrays around the lines.
const char kSceneUpdate[] =
    "{\"title\":\"foxglove.SceneUpdate\",\"description\":\"The robot's outline and the world\","
    "\"type\":\"object\",\"properties\":{\"deletions\":" ARRAY_SCHEMA
    ",\"entities\":{\"type\":\"array\",\"items\":{\"title\":\"foxglove.SceneEntity\",\"type\":"
    "\"object\",\"properties\":{\"timestamp\":" TIME_SCHEMA
    ",\"frame_id\":{\"type\":\"string\"},\"id\":{\"type\":\"string\"},\"lifetime\":" TIME_SCHEMA
    ",\"frame_locked\":{\"type\":\"boolean\"},\"metadata\":" ARRAY_SCHEMA
    ",\"arrows\":" ARRAY_SCHEMA ",\"cubes\":" ARRAY_SCHEMA ",\"spheres\":" ARRAY_SCHEMA
    ",\"cylinders\":" ARRAY_SCHEMA
    ",\"lines\":{\"type\":\"array\",\"items\":{\"title\":\"foxglove.LinePrimitive\",\"type\":"
    "\"object\",\"properties\":{\"type\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":2},"
    "\"pose\":" POSE_SCHEMA
    ",\"thickness\":{\"type\":\"number\"},\"scale_invariant\":{\"type\":\"boolean\"},\"points\":"
    "{\"type\":\"array\",\"items\":" XYZ_SCHEMA(
        "foxglove.Point3") "},\"color\":" COLOR_SCHEMA ",\"colors\":" ARRAY_SCHEMA
                           ",\"indices\":" ARRAY_SCHEMA
                           "},\"required\":[\"type\",\"pose\",\"thickness\",\"scale_invariant\","
                           "\"points\",\"color\","
                           "\"colors\",\"indices\"]}},\"triangles\":" ARRAY_SCHEMA
                           ",\"texts\":" ARRAY_SCHEMA ",\"models\":" ARRAY_SCHEMA
                           "},\"required\":[\"timestamp\",\"frame_id\",\"id\",\"lifetime\",\"frame_"
                           "locked\",\"metadata\","
                           "\"arrows\",\"cubes\",\"spheres\",\"cylinders\",\"lines\",\"triangles\","
                           "\"texts\",\"models\"]}}"
                           "},\"required\":[\"deletions\",\"entities\"]}";

// With additionalProperties false, a key added to AppendFoxgloveStatusJson but not here makes the
// messages fail validation against this schema.
const char kStatus[] =
    "{\"title\":\"level0.Status\",\"description\":\"The controller's motion state and the result "
    "of the command it is about, with the speed and turn rate between two frames\",\"type\":"
    "\"object\",\"properties\":{\"timestamp\":" TIME_SCHEMA
    ",\"motion_state\":{\"type\":\"string\",\"description\":\"STAT_MOVE_ name\"},"
    "\"motion_state_code\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":255},"
    "\"serial\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":65535,\"description\":\"the "
    "command the result is about\"},\"result\":{\"type\":\"string\",\"description\":\"ME_STATE_ "
    "name\"},\"result_code\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":255},"
    "\"speed_mm_s\":{\"type\":\"number\",\"description\":\"along the heading, negative "
    "backward\"},\"turn_rate_deg_s\":{\"type\":\"number\",\"description\":\"counter-clockwise "
    "positive\"}},\"required\":[\"timestamp\",\"motion_state\",\"motion_state_code\",\"serial\","
    "\"result\",\"result_code\",\"speed_mm_s\",\"turn_rate_deg_s\"],\"additionalProperties\":"
    "false}";

// The two cm distances admit null as well as a number, because AppendRangeCm writes null when it
// has no distance. The nested sen1 object is closed to further keys; the outer object is not.
const char kSensors[] =
    "{\"title\":\"level0.Sensors\",\"description\":\"The sensors of one status frame\",\"type\":"
    "\"object\",\"properties\":{\"timestamp\":" TIME_SCHEMA
    ",\"distance_left_raw\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":65535},"
    "\"distance_right_raw\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":65535},"
    "\"distance_left_cm\":{\"type\":[\"number\",\"null\"],\"description\":\"the reading on the "
    "ranger's curve; null when nothing is in range or something is too close\"},"
    "\"distance_right_cm\":{\"type\":[\"number\",\"null\"]},"
    "\"conditions\":{\"type\":\"array\",\"items\":{\"type\":\"string\"},\"description\":\"the "
    "SEN1 bits set, by name: drop front-left, suspend right, ...\"},"
    "\"sen1\":{\"type\":\"object\",\"properties\":{\"drop\":{\"type\":\"boolean\"},\"suspend\":"
    "{\"type\":\"boolean\"},\"compact\":{\"type\":\"boolean\"},\"raw\":{\"type\":\"integer\","
    "\"minimum\":0,\"maximum\":255}},\"required\":[\"drop\",\"suspend\",\"compact\",\"raw\"],"
    "\"additionalProperties\":false},\"sen2\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":255},"
    "\"gyro_angle_deg\":{\"type\":\"number\",\"description\":\"as the controller sends it, "
    "clockwise positive\"},\"gyro_rate_deg_s\":{\"type\":\"number\",\"description\":\"clockwise "
    "positive\"},\"hall_left_ticks\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":4294967295},"
    "\"hall_right_ticks\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":4294967295}},"
    "\"required\":[\"timestamp\",\"distance_left_raw\",\"distance_right_raw\","
    "\"distance_left_cm\",\"distance_right_cm\",\"conditions\",\"sen1\",\"sen2\","
    "\"gyro_angle_deg\",\"gyro_rate_deg_s\",\"hall_left_ticks\",\"hall_right_ticks\"]}";

// Distance and angle are the decoded values in mm and degrees, while bytes keeps the raw frame, so
// a frame too short to decode can still be inspected.
const char kCommand[] =
    "{\"title\":\"level0.Command\",\"description\":\"A command frame sent to the controller\","
    "\"type\":\"object\",\"properties\":{\"timestamp\":" TIME_SCHEMA
    ",\"kind\":{\"type\":\"string\",\"description\":\"forward, turnleft, stop, init, ...\"},"
    "\"serial\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":65535},"
    "\"speed\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":65535},"
    "\"distance_mm\":{\"type\":\"number\",\"minimum\":0},"
    "\"turn_speed\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":65535},"
    "\"angle_deg\":{\"type\":\"number\",\"minimum\":0},"
    "\"sent_by\":{\"type\":\"string\",\"description\":\"queue, signal, node, or empty when not "
    "known\"},\"sender_pid\":{\"type\":\"integer\"},\"written\":{\"type\":\"boolean\","
    "\"description\":\"the whole frame went out\"},\"bytes\":{\"type\":\"string\","
    "\"description\":\"the frame in hexadecimal\"}},\"required\":[\"timestamp\",\"kind\","
    "\"serial\",\"speed\",\"distance_mm\",\"turn_speed\",\"angle_deg\",\"sent_by\",\"sender_pid\","
    "\"written\",\"bytes\"]}";

const char kLink[] =
    "{\"title\":\"level0.Link\",\"description\":\"The serial link's counters\",\"type\":"
    "\"object\",\"properties\":{\"timestamp\":" TIME_SCHEMA
    ",\"frames_good\":{\"type\":\"integer\",\"minimum\":0},\"frames_broken\":{\"type\":"
    "\"integer\",\"minimum\":0},\"noise_bytes\":{\"type\":\"integer\",\"minimum\":0},"
    "\"reconnections\":{\"type\":\"integer\",\"minimum\":0},\"records_dropped\":{\"type\":"
    "\"integer\",\"minimum\":0},\"state\":{\"type\":\"string\"}},\"required\":[\"timestamp\","
    "\"frames_good\",\"frames_broken\",\"noise_bytes\",\"reconnections\",\"records_dropped\","
    "\"state\"]}";

// Takes int64_t so that unsigned 32-bit counters pass through whole: 4294967295 is written as such
// and not as -1.
void AppendInt(std::string& out, int64_t v) {
    // The longest value, the lowest int64_t, takes 20 characters with its sign, so 24 always
    // suffice and the error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero; the end of the text is r.ptr.
    out.append(buf, r.ptr);
}

// Fixed decimals, fast (to_chars), and never "-0.000" nor a NaN, which JSON has no word for.
void AppendFixed(std::string& out, double v, int digits) {
    // NaN and both infinities become 0, as either would make the whole message invalid JSON.
    if (!std::isfinite(v)) v = 0;
    // Room for the sign, the point and the decimals, plus the integer part: with 9 decimals, 37
    // integer digits fit.
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    // A finite number too long for the buffer, such as 1e60, is written as a plain 0 rather than
    // as cut-off digits.
    if (r.ec != std::errc()) {
        out += '0';
        return;
    }
    // A small negative value can round to zero and keep its sign: -0.0004 with 3 digits gives
    // "-0.000". The scan finds no digit from 1 to 9, so the text goes out from the second
    // character, as "0.000". A value such as -0.001 keeps its minus.
    if (buf[0] == '-') {
        bool zero = true;
        for (const char* c = buf + 1; c < r.ptr; ++c)
            if (*c >= '1' && *c <= '9') zero = false;
        if (zero) {
            out.append(buf + 1, r.ptr);
            return;
        }
    }
    out.append(buf, r.ptr);
}

// Writes the distance with one decimal only when IrCmFromRaw reports it in range. Any other
// outcome becomes null, so that a viewer does not plot a false distance; the raw reading is sent
// beside it.
void AppendRangeCm(std::string& out, uint16_t raw) {
    double cm = 0;
    if (IrCmFromRaw(raw, cm) == IR_InRange)
        AppendFixed(out, cm, 1);
    else
        out += "null";
}

void AppendTime(std::string& out, int64_t t_ns) {
    // Without the clamp the remainder below would be negative too: -1 ns would give nsec -1, under
    // the schema's minimum of 0.
    if (t_ns < 0) t_ns = 0;  // a wall clock before 1970 has no foxglove time
    out += "{\"sec\":";
    // Whole seconds, then the rest in nanoseconds: 1500000000 becomes sec 1 and nsec 500000000.
    AppendInt(out, t_ns / 1000000000);
    out += ",\"nsec\":";
    AppendInt(out, t_ns % 1000000000);
    out += '}';
}

const char* Bool(bool b) {
    return b ? "true" : "false";
}

// Metres with micrometres, as the viewers take them.
void AppendPosition(std::string& out, double x_mm, double y_mm) {
    // 1234.5 mm becomes 1.234500. The robot moves in a plane, so z is a constant 0.
    out += "{\"x\":";
    AppendFixed(out, x_mm / 1000.0, 6);
    out += ",\"y\":";
    AppendFixed(out, y_mm / 1000.0, 6);
    out += ",\"z\":0}";
}

// A turn about z by the heading.
void AppendHeading(std::string& out, double heading_deg) {
    // A quaternion holds half the angle, hence 360 and not 180 in the conversion to radians. A
    // heading of 90 degrees gives half = pi/4, so z and w are both 0.707106781; heading 0 gives z
    // 0 and w 1, no turn. The heading need not be wrapped first: 360 more only flips the sign of
    // both, which is the same rotation.
    const double half = heading_deg * M_PI / 360.0;
    out += "{\"x\":0,\"y\":0,\"z\":";
    AppendFixed(out, std::sin(half), 9);
    out += ",\"w\":";
    AppendFixed(out, std::cos(half), 9);
    out += '}';
}

// Used for the robot's pose, for each pose of the track and for the neutral pose of a line, so all
// three are converted alike.
void AppendPose(std::string& out, const PlanarPose& p) {
    out += "{\"position\":";
    AppendPosition(out, p.x_mm, p.y_mm);
    out += ",\"orientation\":";
    AppendHeading(out, p.heading_deg);
    out += '}';
}

void AppendPoint(std::string& out, double x_mm, double y_mm) {
    AppendPosition(out, x_mm, y_mm);
}

// The type is foxglove's line code: 0 joins the points in order, 1 also closes the loop, 2 takes
// them in pairs as separate segments. Points come as a flat list x0, y0, x1, y1 in mm, but the
// thickness is already in metres.
void AppendLine(std::string& out, int type, const std::vector<double>& xy_mm, const char* color,
                double thickness_m) {
    out += "{\"type\":";
    AppendInt(out, type);
    out += ",\"pose\":";
    // A pose without shift or turn: the points count directly in the frame of the entity that
    // holds the line.
    AppendPose(out, PlanarPose{0, 0, 0});
    out += ",\"thickness\":";
    // Three decimals mean whole millimetres, so a thickness under half a millimetre would be
    // written as 0.000.
    AppendFixed(out, thickness_m, 3);
    out += ",\"scale_invariant\":false,\"points\":[";
    // The bound i + 1 keeps the read of the y value inside the list: of five numbers two points
    // are written and the fifth is ignored. An empty list gives an empty array.
    for (size_t i = 0; i + 1 < xy_mm.size(); i += 2) {
        if (i > 0) out += ',';
        AppendPoint(out, xy_mm[i], xy_mm[i + 1]);
    }
    out += "],\"color\":";
    // Copied as it stands, so the caller has to pass a complete JSON colour object.
    out += color;
    out += ",\"colors\":[],\"indices\":[]}";
}

// Opens an entity and ends on a comma: the caller must write the "lines" member next and then call
// AppendEntityTail. Frame and id go in without escaping, so they must hold no quote or backslash.
void AppendEntityHead(std::string& out, int64_t t_ns, const char* frame, const char* id,
                      bool frame_locked) {
    out += "{\"timestamp\":";
    AppendTime(out, t_ns);
    out += ",\"frame_id\":\"";
    out += frame;
    out += "\",\"id\":\"";
    out += id;
    // A zero lifetime means that the entity does not expire; it stays until another with the same
    // id replaces it. The ids must therefore stay the same from message to message, or old
    // outlines would pile up in the viewer.
    out += "\",\"lifetime\":{\"sec\":0,\"nsec\":0},\"frame_locked\":";
    out += Bool(frame_locked);
    out += ",\"metadata\":[],\"arrows\":[],\"cubes\":[],\"spheres\":[],\"cylinders\":[],";
}

// Starts with the comma that follows the caller's "lines" array and closes the object opened by
// AppendEntityHead.
void AppendEntityTail(std::string& out) {
    out += ",\"triangles\":[],\"texts\":[],\"models\":[]}";
}

// Two lower-case digits a byte, high half first: 0xA5 gives "a5". No bytes give an empty string.
std::string Hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Seconds3(double s) {
    std::string out;
    AppendFixed(out, s, 3);
    return out;
}

// Returns null for a state that is not an abort; FoxgloveFrameEvents relies on that to tell
// whether there is anything to log.
const char* AbortText(uint8_t state) {
    switch (state) {
        case ME_STATE_ABORT1:
            return "cut short by a new command";
        case ME_STATE_ABORT2:
            return "aborted for a drop";
        case ME_STATE_ABORT3:
            return "aborted for a suspend";
        case ME_STATE_ABORT4:
            return "aborted for a compact";
        default:
            return nullptr;
    }
}

}  // namespace

// A row's position is its index, so reordering the rows changes which channel an index finds. One
// row more than TOPIC_Count fails to compile, but one too few leaves an empty row at the end
// without an error.
const FoxgloveChannelDef FOXGLOVE_CHANNELS[TOPIC_Count] = {
    {"/pose", "foxglove.PoseInFrame", kPoseInFrame},
    {"/tf", "foxglove.FrameTransforms", kFrameTransforms},
    {"/path", "foxglove.PosesInFrame", kPosesInFrame},
    {"/log", "foxglove.Log", kLog},
    {"/scene", "foxglove.SceneUpdate", kSceneUpdate},
    {"/status", "level0.Status", kStatus},
    {"/sensors", "level0.Sensors", kSensors},
    {"/commands", "level0.Command", kCommand},
    {"/link", "level0.Link", kLink},
};

// Adds a pose only if it is far enough from the last one kept, and returns whether it did, so the
// caller can tell if the track changed.
bool FoxglovePathAdd(FoxglovePath& path, const PlanarPose& p) {
    if (!path.poses.empty()) {
        const PlanarPose& last = path.poses.back();
        // Measured from the last pose kept, not the last one offered: slow motion in tiny steps
        // adds up until it passes the limit. Both distance and heading must be under their steps
        // for a pose to be dropped, so a turn on the spot is still recorded.
        const double d = std::hypot(p.x_mm - last.x_mm, p.y_mm - last.y_mm);
        if (d < FOXGLOVE_PATH_STEP_MM &&
            std::fabs(p.heading_deg - last.heading_deg) < FOXGLOVE_PATH_STEP_DEG)
            return false;
    }
    // A full track is thinned instead of cut off, which bounds memory and message size while still
    // covering the whole drive. Older stretches get coarser with each thinning.
    if (path.poses.size() >= FOXGLOVE_PATH_MAX_POSES) {
        // Every second pose goes, the first and the latest stay.
        size_t kept = 0;
        // Works in place: kept never runs ahead of i, so no pose is overwritten before it is read.
        // Six poses leave numbers 0, 2 and 4.
        for (size_t i = 0; i < path.poses.size(); i += 2) path.poses[kept++] = path.poses[i];
        path.poses.resize(kept);
    }
    // This new pose is the latest one that is sure to stay; with an even count the thinning has
    // dropped the one stored before it.
    path.poses.push_back(p);
    return true;
}

// Takes the ticks gained between two frames, not running totals. Speed comes from the wheels, turn
// rate from the gyro alone.
MotionRates FoxgloveMotionRates(uint8_t motion_state, uint32_t dl_ticks, uint32_t dr_ticks,
                                int64_t dt_ns, float gyro_rate_deg_s) {
    // The gyro counts clockwise as positive, the status channel counter-clockwise, hence the
    // minus. Speed stays 0 unless a case below sets it.
    MotionRates r{0.0, -static_cast<double>(gyro_rate_deg_s)};
    // Two frames with the same time, or a clock set back, would divide by zero or turn the speed's
    // sign. The turn rate needs no interval and is still returned.
    if (dt_ns <= 0) return r;
    // The mean of both wheels is the path of the robot's centre. The cast comes before the
    // addition so that two large 32-bit counts cannot wrap.
    const double mm = (static_cast<double>(dl_ticks) + dr_ticks) * 0.5 / TICKS_PER_MM;
    // For example, 5 mm in 20000000 ns (0.02 s) is 250 mm/s.
    const double speed = mm / (static_cast<double>(dt_ns) * 1e-9);
    // The tick counts are unsigned and carry no direction, so the sign comes from the motion
    // state. In any other state, a turn for instance, the speed is left at 0.
    if (motion_state == STAT_MOVE_FORWARD) r.speed_mm_s = speed;
    if (motion_state == STAT_MOVE_BACKWARD) r.speed_mm_s = -speed;
    return r;
}

// Logs changes between two frames, not conditions that last. A null previous frame counts as one
// with no flags and no result, so whatever is already set is reported once at the start. Lines are
// added to out, which is not cleared.
void FoxgloveFrameEvents(const sensor_info* prev_sensor, const MotionRes_t* prev_res,
                         const sensor_info& sensor, const MotionRes_t& res,
                         std::vector<FoxgloveLogLine>& out) {
    struct Flag {
        uint8_t mask;
        const char* name;
    };
    static const Flag flags[] = {
        {SEN1_DROP, "drop"}, {SEN1_SUSPEND, "suspend"}, {SEN1_COMPACT, "compact"}};
    for (const Flag& f : flags) {
        // A mask counts as set if any of its bits is. When one bit clears while another of the
        // same mask is set, nothing is logged.
        const bool was = prev_sensor != nullptr && (prev_sensor->SEN1 & f.mask) != 0;
        const bool is = (sensor.SEN1 & f.mask) != 0;
        if (is && !was) out.push_back({FOXGLOVE_LOG_Warning, std::string("safety flag ") + f.name});
        if (was && !is)
            out.push_back({FOXGLOVE_LOG_Info, std::string("safety flag ") + f.name + " cleared"});
    }
    const char* abort = AbortText(res.state);
    // The controller's result is repeated from frame to frame, so an abort is logged only when its
    // state or serial changes. The same kind of abort on the next command has a new serial and is
    // logged again.
    const bool same =
        prev_res != nullptr && prev_res->state == res.state && prev_res->serialnum == res.serialnum;
    if (abort != nullptr && !same)
        out.push_back({FOXGLOVE_LOG_Warning, "command serial " + std::to_string(res.serialnum) +
                                                 " " + abort + " (" + ExecStateName(res.state) +
                                                 ")"});
}

// Takes an errno value; 0 stands for a loss without a known cause, and strerror is then left out,
// as its text for 0 would read like a success.
std::string FoxglovePortLostText(int err) {
    if (err == 0) return "port lost";
    return std::string("port lost: ") + std::strerror(err);
}

// A negative time means that the length of the absence is not known. With 1.5 the text is "port
// back after 1.500 s".
std::string FoxglovePortBackText(double away_s) {
    if (away_s < 0) return "port back";
    return "port back after " + Seconds3(away_s) + " s";
}

std::string FoxgloveBrokenText(uint8_t cause, size_t len) {
    return "broken frame (" + RecordCauseName(cause) + "), " + std::to_string(len) + " bytes";
}

std::string FoxgloveNoiseText(size_t len) {
    return "noise, " + std::to_string(len) + (len == 1 ? " byte" : " bytes");
}

std::string FoxgloveGapText(double gap_s) {
    return "no good frame for " + Seconds3(gap_s) + " s";
}

// This and the other Append functions add to the end of out without clearing it, so a caller can
// reuse one buffer but has to empty it between messages.
void AppendFoxglovePoseJson(std::string& out, int64_t t_ns, const PlanarPose& p) {
    out += "{\"timestamp\":";
    AppendTime(out, t_ns);
    out += ",\"frame_id\":\"";
    out += FOXGLOVE_ODOM_FRAME;
    out += "\",\"pose\":";
    AppendPose(out, p);
    out += '}';
}

// Uses the same converters as the pose message, so a pose given to both yields the same numbers on
// /pose and /tf.
void AppendFoxgloveTfJson(std::string& out, int64_t t_ns, const PlanarPose& p) {
    out += "{\"transforms\":[{\"timestamp\":";
    AppendTime(out, t_ns);
    out += ",\"parent_frame_id\":\"";
    out += FOXGLOVE_ODOM_FRAME;
    out += "\",\"child_frame_id\":\"";
    out += FOXGLOVE_BASE_FRAME;
    out += "\",\"translation\":";
    AppendPosition(out, p.x_mm, p.y_mm);
    out += ",\"rotation\":";
    AppendHeading(out, p.heading_deg);
    out += "}]}";
}

// State and result go out both as name and as code: the code stays exact even for a value without
// a name of its own. The names are written unescaped and so must need no escaping.
void AppendFoxgloveStatusJson(std::string& out, int64_t t_ns, const MotionStat_t& state,
                              const MotionRes_t& res, const MotionRates& rates) {
    out += "{\"timestamp\":";
    AppendTime(out, t_ns);
    out += ",\"motion_state\":\"";
    out += MotionStateName(state.State);
    out += "\",\"motion_state_code\":";
    AppendInt(out, state.State);
    out += ",\"serial\":";
    AppendInt(out, res.serialnum);
    out += ",\"result\":\"";
    out += ExecStateName(res.state);
    out += "\",\"result_code\":";
    AppendInt(out, res.state);
    out += ",\"speed_mm_s\":";
    AppendFixed(out, rates.speed_mm_s, 1);
    out += ",\"turn_rate_deg_s\":";
    AppendFixed(out, rates.turn_rate_deg_s, 2);
    out += '}';
}

void AppendFoxgloveSensorsJson(std::string& out, int64_t t_ns, const sensor_info& s) {
    out += "{\"timestamp\":";
    AppendTime(out, t_ns);
    out += ",\"distance_left_raw\":";
    AppendInt(out, s.GP2Y0A_Left);
    out += ",\"distance_right_raw\":";
    AppendInt(out, s.GP2Y0A_Right);
    out += ",\"distance_left_cm\":";
    AppendRangeCm(out, s.GP2Y0A_Left);
    out += ",\"distance_right_cm\":";
    AppendRangeCm(out, s.GP2Y0A_Right);
    out += ",\"conditions\":[";
    const std::vector<std::string> names = Sen1Names(s.SEN1);
    // The comma goes before every name but the first; with no bit named the array is simply empty.
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        out += JsonString(names[i]);
    }
    out += ']';
    out += ",\"sen1\":{\"drop\":";
    out += Bool((s.SEN1 & SEN1_DROP) != 0);
    out += ",\"suspend\":";
    out += Bool((s.SEN1 & SEN1_SUSPEND) != 0);
    out += ",\"compact\":";
    out += Bool((s.SEN1 & SEN1_COMPACT) != 0);
    out += ",\"raw\":";
    AppendInt(out, s.SEN1);
    out += "},\"sen2\":";
    AppendInt(out, s.SEN2);
    // Angle and rate keep the controller's clockwise sign, so this rate is the opposite of
    // turn_rate_deg_s in the status message.
    out += ",\"gyro_angle_deg\":";
    AppendFixed(out, s.IMU7011_Angle, 2);
    out += ",\"gyro_rate_deg_s\":";
    AppendFixed(out, s.IMU7011_AngleRate, 2);
    out += ",\"hall_left_ticks\":";
    AppendInt(out, s.Hall_Left_Total);
    out += ",\"hall_right_ticks\":";
    AppendInt(out, s.Hall_Right_Total);
    out += '}';
}

std::string FoxglovePoseJson(int64_t t_ns, const PlanarPose& p) {
    std::string out;
    AppendFoxglovePoseJson(out, t_ns, p);
    return out;
}

std::string FoxgloveTfJson(int64_t t_ns, const PlanarPose& p) {
    std::string out;
    AppendFoxgloveTfJson(out, t_ns, p);
    return out;
}

// Each message carries the whole track, so its cost grows with the number of poses; the thinning
// in FoxglovePathAdd is what limits it. An empty track gives a valid message with an empty list.
std::string FoxglovePathJson(int64_t t_ns, const FoxglovePath& path) {
    std::string out = "{\"timestamp\":";
    AppendTime(out, t_ns);
    out += ",\"frame_id\":\"";
    out += FOXGLOVE_ODOM_FRAME;
    out += "\",\"poses\":[";
    for (size_t i = 0; i < path.poses.size(); ++i) {
        if (i > 0) out += ',';
        AppendPose(out, path.poses[i]);
    }
    out += "]}";
    return out;
}

std::string FoxgloveLogJson(int64_t t_ns, const FoxgloveLogLine& line) {
    std::string out = "{\"timestamp\":";
    AppendTime(out, t_ns);
    out += ",\"level\":";
    AppendInt(out, line.level);
    out += ",\"message\":";
    // The message can hold text from elsewhere, such as a system error, so it is escaped, unlike
    // the constant name below.
    out += JsonString(line.message);
    out += ",\"name\":\"";
    out += FOXGLOVE_LOG_NAME;
    out += "\",\"file\":\"\",\"line\":0}";
    return out;
}

std::string FoxgloveSceneJson(int64_t t_ns, const std::vector<SceneSegment>& walls) {
    return FoxgloveSceneJson(t_ns, walls, ROBOT_OUTLINE_RADIUS_MM);
}

std::string FoxgloveSceneJson(int64_t t_ns, const std::vector<SceneSegment>& walls,
                              double robot_radius_mm) {
    std::string out = "{\"deletions\":[],\"entities\":[";
    // The robot is drawn in its own frame and locked to it, so the viewer moves the outline by the
    // /tf transform and the points here never depend on the pose.
    AppendEntityHead(out, t_ns, FOXGLOVE_BASE_FRAME, "robot", true);
    // The body as a 32-gon, and a stroke from its centre to its front (+x).
    std::vector<double> body;
    // Steps of 11.25 degrees: point 0 lies at (r, 0), point 8 at (0, r). The first point is not
    // repeated at the end, since line type 1 closes the loop.
    for (int i = 0; i < 32; ++i) {
        const double a = 2 * M_PI * i / 32;
        body.push_back(robot_radius_mm * std::cos(a));
        body.push_back(robot_radius_mm * std::sin(a));
    }
    out += "\"lines\":[";
    AppendLine(out, 1, body, "{\"r\":0.2,\"g\":0.6,\"b\":1,\"a\":1}", 0.01);
    out += ',';
    AppendLine(out, 0, {0, 0, robot_radius_mm, 0}, "{\"r\":1,\"g\":0.4,\"b\":0.1,\"a\":1}", 0.01);
    out += ']';
    AppendEntityTail(out);
    // The separating comma is written only when a second entity follows, as a trailing one would
    // break the JSON. The walls are fixed in the odom frame, so they stay put while the robot
    // moves.
    if (!walls.empty()) {
        out += ',';
        AppendEntityHead(out, t_ns, FOXGLOVE_ODOM_FRAME, "world", false);
        std::vector<double> points;
        points.reserve(walls.size() * 4);
        for (const SceneSegment& w : walls) {
            points.push_back(w.x0_mm);
            points.push_back(w.y0_mm);
            points.push_back(w.x1_mm);
            points.push_back(w.y1_mm);
        }
        out += "\"lines\":[";
        // Type 2 pairs the points, so walls that do not touch are not joined by false lines. The
        // order start, end of each wall above must be kept.
        AppendLine(out, 2, points, "{\"r\":0.8,\"g\":0.8,\"b\":0.8,\"a\":1}", 0.02);
        out += ']';
        AppendEntityTail(out);
    }
    out += "]}";
    return out;
}

std::string FoxgloveStatusJson(int64_t t_ns, const MotionStat_t& state, const MotionRes_t& res,
                               const MotionRates& rates) {
    std::string out;
    AppendFoxgloveStatusJson(out, t_ns, state, res, rates);
    return out;
}

std::string FoxgloveSensorsJson(int64_t t_ns, const sensor_info& s) {
    std::string out;
    AppendFoxgloveSensorsJson(out, t_ns, s);
    return out;
}

std::string FoxgloveCommandJson(int64_t t_ns, const FoxgloveCommand& c) {
    // Zeroed first: a frame too short to decode then reports serial, speeds, distance and angle as
    // 0 rather than as leftover memory.
    CommandFrame f{};
    const bool whole = c.len >= CMD_FRAME_LEN;
    if (whole) {
        // The decoder gets a copy of exactly CMD_FRAME_LEN bytes; any bytes beyond that show up
        // only in the hex text.
        unsigned char frame[CMD_FRAME_LEN];
        std::memcpy(frame, c.frame, CMD_FRAME_LEN);
        DecodeCommandFrame(frame, f);
    }
    std::string kind = whole ? CommandFrameWord(c.frame, c.len) : "";
    // Covers both a short frame and a whole one for which CommandFrameWord has no word.
    if (kind.empty()) kind = "unknown";
    const MCB_t& m = f.cmd_motion;
    std::string out = "{\"timestamp\":";
    AppendTime(out, t_ns);
    out += ",\"kind\":";
    out += JsonString(kind);
    out += ",\"serial\":";
    AppendInt(out, m.serialnum);
    out += ",\"speed\":";
    AppendInt(out, m.SetSpeed);
    out += ",\"distance_mm\":";
    // The frame carries the distance in encoder ticks.
    AppendFixed(out, m.SetDis / TICKS_PER_MM, 1);
    out += ",\"turn_speed\":";
    AppendInt(out, m.SetAngSpeed);
    out += ",\"angle_deg\":";
    // The frame carries hundredths of a degree: 9000 is written as 90.00.
    AppendFixed(out, m.SetAngle / 100.0, 2);
    out += ",\"sent_by\":";
    // A null sender becomes an empty string, which the schema describes as not known.
    out += JsonString(c.sent_by != nullptr ? c.sent_by : "");
    out += ",\"sender_pid\":";
    AppendInt(out, c.sender_pid);
    out += ",\"written\":";
    out += Bool(c.written_whole);
    out += ",\"bytes\":\"";
    // All c.len bytes are shown, even of a short frame, so c.len must not exceed what c.frame
    // holds.
    out += Hex(c.frame, c.len);
    out += "\"}";
    return out;
}

std::string FoxgloveLinkJson(int64_t t_ns, const FoxgloveLink& l) {
    std::string out = "{\"timestamp\":";
    AppendTime(out, t_ns);
    out += ",\"frames_good\":";
    AppendInt(out, l.frames_good);
    out += ",\"frames_broken\":";
    AppendInt(out, l.frames_broken);
    out += ",\"noise_bytes\":";
    AppendInt(out, static_cast<int64_t>(l.noise_bytes));
    out += ",\"reconnections\":";
    AppendInt(out, l.reconnections);
    out += ",\"records_dropped\":";
    AppendInt(out, l.records_dropped);
    out += ",\"state\":";
    // A null state is sent as an empty string, because the schema requires the key and a string in
    // it.
    out += JsonString(l.state != nullptr ? l.state : "");
    out += '}';
    return out;
}
