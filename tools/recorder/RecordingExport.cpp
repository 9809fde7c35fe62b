/*
 * Turns a recording, one record at a time, into timed JSON messages handed to a sink. ExportBegin
 * comes first, then ExportRecord for the records in file order, then ExportFinish; whatever must
 * be remembered between two records lives in the caller's RecordingExport. Good frames are decoded
 * and fed to the dead reckoning before pose, status, sensors and path go out, while queue and
 * signal records wait in a pending list until a sent frame claims them. Realtime stamps the
 * messages and paces /path and /link; monotonic time measures gaps, rates, time away and the age
 * of pending commands.
 */
#include "RecordingExport.h"

#include "COM_Protocol.h"
#include "LinkFrames.h"
#include "NodeStatus.h"
#include "RecordingSummary.h"

#include <cmath>
#include <cstring>

namespace {

double Seconds(int64_t ns) {
    return static_cast<double>(ns) * 1e-9;
}

// The one way out to the sink, so that the per-topic counts agree with what was handed over. The
// topic indexes the count array and must therefore be below TOPIC_Count.
void Emit(RecordingExport& e, int topic, int64_t t_ns, const std::string& json,
          const ExportSink& sink) {
    ++e.counts.messages[topic];
    sink(topic, t_ns, json);
}

void Log(RecordingExport& e, int64_t t_ns, uint8_t level, const std::string& message,
         const ExportSink& sink) {
    Emit(e, TOPIC_Log, t_ns, FoxgloveLogJson(t_ns, FoxgloveLogLine{level, message}), sink);
}

void PublishLink(RecordingExport& e, int64_t t_ns, const ExportSink& sink) {
    Emit(e, TOPIC_Link, t_ns, FoxgloveLinkJson(t_ns, e.link), sink);
}

void PublishPath(RecordingExport& e, int64_t t_ns, const ExportSink& sink) {
    Emit(e, TOPIC_Path, t_ns, FoxglovePathJson(t_ns, e.path), sink);
    e.path_unpublished = false;
    e.path_published_ns = t_ns;
}

// A run of noise ends at the next inbound record that is not noise, or at the end.
void EndNoiseRun(RecordingExport& e, const ExportSink& sink) {
    if (e.noise_run_bytes == 0) return;
    // Stamped with the start of the run, not its end, so the sink can get a time earlier than the
    // one before: noise from 10.2 s that ends at 12.5 s is told after the /link messages of the
    // seconds between.
    Log(e, e.noise_run_realtime_ns, FOXGLOVE_LOG_Warning, FoxgloveNoiseText(e.noise_run_bytes),
        sink);
    e.noise_run_bytes = 0;
}

// The node starts its reckoning afresh at each start and each return of the port (it sends
// CMD_SYS_Init then, which puts the controller's robot at the origin).
void ResetSession(RecordingExport& e) {
    // The drawn path, the link counters and the pending commands are kept. The old prev_ values
    // need no clearing, since they are read only while have_prev is set.
    NodePoseReset(e.pose);
    e.have_prev = false;
}

void GoodFrame(RecordingExport& e, const RecordEntry& r, const ExportSink& sink) {
    // The node's own check first: a record of another writer, or a damaged file, could hold a
    // "good" record that is none.
    bool in_step = true;
    const FrameScanStep step =
        ScanFrame(r.bytes, r.len, STATUS_FRAME_LEN, Frame_Head_STM2ARM, in_step);
    // The exact length is needed too, because the copy below reads STATUS_FRAME_LEN bytes. A
    // record refused here leaves the pose and the previous frame untouched.
    if (r.len != STATUS_FRAME_LEN || step.result != SCAN_Frame) {
        ++e.link.frames_broken;
        Log(e, r.realtime_ns, FOXGLOVE_LOG_Warning,
            "a record taken as good whose bytes are no good frame, " + std::to_string(r.len) +
                " bytes",
            sink);
        return;
    }
    unsigned char frame[STATUS_FRAME_LEN];
    std::memcpy(frame, r.bytes, STATUS_FRAME_LEN);
    sensor_info sensor;
    std::memset(&sensor, 0, sizeof sensor);
    MotionStat_t state;
    std::memset(&state, 0, sizeof state);
    MotionRes_t res{0, 0};
    DecodeStatusFrame(frame, sensor, state, res);
    ++e.counts.good;
    ++e.link.frames_good;

    // Both the first frame of a run and the first after a loss find -1 here and report no gap.
    if (e.last_good_monotonic_ns >= 0 &&
        r.monotonic_ns - e.last_good_monotonic_ns > static_cast<int64_t>(RECORDING_GAP_S * 1e9))
        Log(e, r.realtime_ns, FOXGLOVE_LOG_Warning,
            FoxgloveGapText(Seconds(r.monotonic_ns - e.last_good_monotonic_ns)), sink);
    e.last_good_monotonic_ns = r.monotonic_ns;

    // Must run before the pose is read: `p` refers to the reckoning's own state, and the messages
    // below show where this frame has brought the robot.
    NodePoseUpdate(e.pose, sensor, state);
    const pose_t& p = e.pose.odometry.pose;
    const PlanarPose pose{p.x, p.y, p.theta};

    // Without a previous frame there is no Hall difference to take a speed from, so the speed is 0
    // and the turn rate is the negated gyro reading alone.
    MotionRates rates{0.0, -static_cast<double>(sensor.IMU7011_AngleRate)};
    if (e.have_prev)
        rates =
            FoxgloveMotionRates(state.State, sensor.Hall_Left_Total - e.prev_sensor.Hall_Left_Total,
                                sensor.Hall_Right_Total - e.prev_sensor.Hall_Right_Total,
                                r.monotonic_ns - e.prev_monotonic_ns, sensor.IMU7011_AngleRate);

    const int64_t t = r.realtime_ns;
    // The Append functions add to the text, so it is emptied before each message; one string
    // serves them all and keeps its memory.
    e.text.clear();
    AppendFoxglovePoseJson(e.text, t, pose);
    Emit(e, TOPIC_Pose, t, e.text, sink);
    e.text.clear();
    AppendFoxgloveTfJson(e.text, t, pose);
    Emit(e, TOPIC_Tf, t, e.text, sink);
    e.text.clear();
    AppendFoxgloveStatusJson(e.text, t, state, res, rates);
    Emit(e, TOPIC_Status, t, e.text, sink);
    e.text.clear();
    AppendFoxgloveSensorsJson(e.text, t, sensor);
    Emit(e, TOPIC_Sensors, t, e.text, sink);

    std::vector<FoxgloveLogLine> events;
    FoxgloveFrameEvents(e.have_prev ? &e.prev_sensor : nullptr, e.have_prev ? &e.prev_res : nullptr,
                        sensor, res, events);
    for (const FoxgloveLogLine& l : events) Emit(e, TOPIC_Log, t, FoxgloveLogJson(t, l), sink);

    // The flag outlives the frame that set it. With /path last sent at 10.0 s, a point added at
    // 10.4 s waits, and the first frame from 11.0 s on sends it even if that frame adds no point
    // itself.
    if (FoxglovePathAdd(e.path, pose)) e.path_unpublished = true;
    if (e.path_unpublished &&
        (e.path_published_ns < 0 || t - e.path_published_ns >= EXPORT_PATH_PERIOD_NS))
        PublishPath(e, t, sink);

    // Last of all, since the rates and events above compare this frame with the one before.
    e.have_prev = true;
    e.prev_sensor = sensor;
    e.prev_res = res;
    e.prev_monotonic_ns = r.monotonic_ns;
}

void CommandSent(RecordingExport& e, const RecordEntry& r, const ExportSink& sink) {
    ++e.counts.sent;
    const bool whole = r.cause != REC_CAUSE_WriteFailed && r.len >= CMD_FRAME_LEN;
    FoxgloveCommand c{r.bytes, r.len, "", 0, whole};
    // A zero second byte marks a motion command; only those are looked up among the pending ones.
    const bool motion = r.len >= 2 && r.bytes[1] == 0;
    // Queue and signal records come just before the frames they cause; the two paths are
    // threads of their own, so a queue command is matched by its serial, a signal by its turn.
    size_t match = e.pending.size();
    // `match` equal to the list's size means nothing found yet, which also ends each loop at its
    // first hit. The serial is tried first: with a signal and queue command 7 pending, a frame of
    // serial 7 takes the queue command and leaves the signal, while a frame of serial 8 takes the
    // signal.
    for (size_t i = 0; motion && i < e.pending.size() && match == e.pending.size(); ++i)
        if (!e.pending[i].from_signal && e.pending[i].serial == r.serial) match = i;
    for (size_t i = 0; motion && i < e.pending.size() && match == e.pending.size(); ++i)
        if (e.pending[i].from_signal) match = i;
    if (match < e.pending.size()) {
        c.sent_by = e.pending[match].from_signal ? "signal" : "queue";
        c.sender_pid = e.pending[match].pid;
        // Removed once matched, so that one command accounts for one frame only.
        e.pending.erase(e.pending.begin() + static_cast<long>(match));
    } else if (!motion || r.serial == 0) {
        c.sent_by = "node";  // its init frames and the stop it sends when it stops
    }
    Emit(e, TOPIC_Commands, r.realtime_ns, FoxgloveCommandJson(r.realtime_ns, c), sink);
    if (!whole)
        Log(e, r.realtime_ns, FOXGLOVE_LOG_Error,
            "command frame not written whole (" + std::to_string(r.value) + " of " +
                std::to_string(CMD_FRAME_LEN) + " bytes)",
            sink);
}

// Entries are appended in record order, so the oldest is at the front. Age is measured against the
// new command: one taken at 5.2 s pushes out those from before 4.2 s. Beyond that the list holds
// 16 at most, the oldest giving way.
void Pend(RecordingExport& e, const PendingCommand& p) {
    // Commands that caused no frame (refused, or lost with the port) fall out here.
    while (!e.pending.empty() &&
           p.monotonic_ns - e.pending.front().monotonic_ns > EXPORT_COMMAND_MATCH_NS)
        e.pending.erase(e.pending.begin());
    if (e.pending.size() >= 16) e.pending.erase(e.pending.begin());
    e.pending.push_back(p);
}

}  // namespace

std::vector<SceneSegment> WorldSceneSegments(const SimWorld& w) {
    // Turning by minus the start heading puts the robot's first direction on the x axis. With a
    // heading of 90 degrees, a point 1000 mm up the world's y axis from the start has dx 0 and dy
    // 1000, and comes out as x 1000, y 0.
    const double a = -w.start.heading_deg * M_PI / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    auto odom = [&](const WorldPoint& p, double& x, double& y) {
        const double dx = p.x - w.start.x, dy = p.y - w.start.y;
        x = dx * ca - dy * sa;
        y = dx * sa + dy * ca;
    };
    std::vector<SceneSegment> out;
    auto add = [&](const WorldPoint& p, const WorldPoint& q) {
        SceneSegment s;
        odom(p, s.x0_mm, s.y0_mm);
        odom(q, s.x1_mm, s.y1_mm);
        out.push_back(s);
    };
    auto loop = [&](const WorldPolygon& poly) {
        // The modulo joins the last corner to the first; an empty polygon adds nothing.
        for (size_t i = 0; i < poly.size(); ++i) add(poly[i], poly[(i + 1) % poly.size()]);
    };
    for (const WorldSegment& s : w.walls) add(s.a, s.b);
    for (const WorldBox& b : w.boxes) loop(b.corners);
    for (const WorldPolygon& p : w.edges) loop(p);
    for (const WorldPolygon& p : w.ramps) loop(p);
    return out;
}

void ExportBegin(RecordingExport& e, const std::vector<SceneSegment>& walls,
                 double robot_radius_mm) {
    e = RecordingExport{};
    e.walls = walls;
    e.robot_radius_mm = robot_radius_mm;
    // Zero would pass for a real time, so "none yet" has to be set as -1 after the clearing above.
    e.last_good_monotonic_ns = -1;
    e.path_published_ns = -1;
    e.link.state = NodeLinkStateName(LINK_Starting);
    NodePoseReset(e.pose);
}

void ExportRecord(RecordingExport& e, const RecordEntry& r, const ExportSink& sink) {
    ++e.counts.records;
    const int64_t t = r.realtime_ns;
    if (!e.started) {
        e.started = true;
        e.next_link_ns = t + EXPORT_LINK_PERIOD_NS;
        Emit(e, TOPIC_Scene, t, FoxgloveSceneJson(t, e.walls, e.robot_radius_mm), sink);
    }
    // Every second of the recording the link's counters, as they stood before this record.
    while (t >= e.next_link_ns) {
        // Stamped with the time it was due, not that of the record. If the first record is at 10.0
        // s and the next at 13.5 s, messages for 11, 12 and 13 s go out here with the same
        // counters.
        PublishLink(e, e.next_link_ns, sink);
        e.next_link_ns += EXPORT_LINK_PERIOD_NS;
    }
    e.last_realtime_ns = t;
    // Only inbound records end a run: a frame sent in the middle of noise does not split it in
    // two.
    if (r.kind != REC_Noise && RecordDirection(r.kind) == 1) EndNoiseRun(e, sink);
    switch (r.kind) {
        case REC_FrameGood:
            GoodFrame(e, r, sink);
            break;
        case REC_FrameBroken:
            ++e.counts.broken;
            // As the node counts them: the part of a frame in hand when the port went is told
            // in /log, but was never a frame the node took for broken.
            if (r.cause != REC_CAUSE_Length) ++e.link.frames_broken;
            Log(e, t, FOXGLOVE_LOG_Warning, FoxgloveBrokenText(r.cause, r.len), sink);
            break;
        case REC_Noise:
            ++e.counts.noise_runs;
            e.counts.noise_bytes += r.len;
            e.link.noise_bytes += r.len;
            // Tested before the length is added, while zero still means that this record opens the
            // run.
            if (e.noise_run_bytes == 0) e.noise_run_realtime_ns = t;
            e.noise_run_bytes += r.len;
            break;
        case REC_FrameSent:
            CommandSent(e, r, sink);
            break;
        case REC_QueueCommand:
            ++e.counts.queue;
            Pend(e, PendingCommand{false, r.serial, 0, r.monotonic_ns});
            break;
        case REC_SignalCommand:
            ++e.counts.signals;
            Pend(e, PendingCommand{true, 0, r.pid, r.monotonic_ns});
            break;
        case REC_PortClosed:
            ++e.counts.losses;
            e.port_closed = true;
            e.closed_monotonic_ns = r.monotonic_ns;
            e.link.state = NodeLinkStateName(LINK_PortLost);
            e.last_good_monotonic_ns = -1;  // the time away is told as the loss, not a gap
            Log(e, t, FOXGLOVE_LOG_Error, FoxglovePortLostText(r.value), sink);
            break;
        case REC_PortOpened:
            ResetSession(e);
            // The opening at a node's start is no reconnection; only one that follows a recorded
            // loss is counted and given a time away.
            if (e.port_closed) {
                ++e.link.reconnections;
                Log(e, t, FOXGLOVE_LOG_Info,
                    FoxglovePortBackText(Seconds(r.monotonic_ns - e.closed_monotonic_ns)), sink);
            }
            e.port_closed = false;
            e.link.state = NodeLinkStateName(LINK_Up);
            break;
        case REC_Note:
            if (r.cause == REC_CAUSE_Start) {
                ++e.counts.runs;
                ResetSession(e);
                e.port_closed = false;
                e.last_good_monotonic_ns = -1;
                // Commands of the last run must not be matched to frames of this one.
                e.pending.clear();
                Log(e, t, FOXGLOVE_LOG_Info, "node started, pid " + std::to_string(r.pid), sink);
            } else if (r.cause == REC_CAUSE_Dropped) {
                e.counts.dropped += static_cast<uint32_t>(r.value);
                e.link.records_dropped += static_cast<uint32_t>(r.value);
                Log(e, t, FOXGLOVE_LOG_Warning,
                    "the recorder lost " + std::to_string(r.value) + " records here", sink);
            }
            break;
        default:
            break;
    }
}

void ExportCutShort(RecordingExport& e, const std::string& file, const ExportSink& sink) {
    EndNoiseRun(e, sink);
    // Stamped with the last record's time, which is still 0 if there was none.
    Log(e, e.last_realtime_ns, FOXGLOVE_LOG_Warning,
        "recording " + file + " ends inside a block: exported up to its last whole record", sink);
}

void ExportLeftOut(RecordingExport& e, const std::string& text, const ExportSink& sink) {
    EndNoiseRun(e, sink);
    Log(e, e.last_realtime_ns, FOXGLOVE_LOG_Warning, text, sink);
}

void ExportFinish(RecordingExport& e, const ExportSink& sink) {
    if (!e.started) return;
    EndNoiseRun(e, sink);
    if (e.path_unpublished) PublishPath(e, e.last_realtime_ns, sink);
    // Unlike the periodic messages, this one includes the last record in its counters.
    PublishLink(e, e.last_realtime_ns, sink);
}
