/*
 * Turns the node's status object and its latest record into JSON messages, each tagged with the id
 * of the channel it belongs to. ViewFeedFrame runs once per new frame and compares it with the
 * frame before; ViewFeedStatus runs between frames too, so a lost port is still told. Both keep
 * what they must remember in the caller's ViewFeedState and return the messages in the order they
 * are to be sent. A channel's id is its position in one table, which the channel list and the
 * lookup share.
 */
#include "ViewFeed.h"

#include "NodeStatus.h"

namespace {

// In the order the viewers list them: the picture first, then the numbers, then the log.
const FoxgloveTopic LIVE_TOPICS[] = {TOPIC_Pose,   TOPIC_Tf,      TOPIC_Path, TOPIC_Scene,
                                     TOPIC_Status, TOPIC_Sensors, TOPIC_Link, TOPIC_Log};
constexpr int LIVE_COUNT = sizeof LIVE_TOPICS / sizeof LIVE_TOPICS[0];

// The cast would turn the -1 of a topic that is not live into 4294967295, so pass only topics from
// LIVE_TOPICS.
uint32_t Id(FoxgloveTopic t) {
    return static_cast<uint32_t>(ViewFeedChannelId(t));
}

PlanarPose PoseOf(const NodeStatus_t& st) {
    return PlanarPose{st.pose_x_mm, st.pose_y_mm, st.pose_heading_deg};
}

}  // namespace

std::vector<ViewChannel> ViewFeedChannels() {
    std::vector<ViewChannel> out;
    for (int i = 0; i < LIVE_COUNT; ++i) {
        // Definitions are indexed by the topic's own value, while the id is the place in
        // LIVE_TOPICS: TOPIC_Path is third there, so its id is 2.
        const FoxgloveChannelDef& d = FOXGLOVE_CHANNELS[LIVE_TOPICS[i]];
        // The log is a sequence of events; every other channel is a state that the next replaces.
        out.push_back(ViewChannel{static_cast<uint32_t>(i), d.topic, d.schema_name, d.schema,
                                  LIVE_TOPICS[i] != TOPIC_Log});
    }
    return out;
}

int ViewFeedChannelId(FoxgloveTopic topic) {
    for (int i = 0; i < LIVE_COUNT; ++i)
        if (LIVE_TOPICS[i] == topic) return i;
    return -1;
}

std::vector<FeedMessage> ViewFeedFrame(ViewFeedState& s, const NodeStatus_t& st,
                                       const Robot_msg_node01_t& rec, int64_t t_ns) {
    std::vector<FeedMessage> out;
    if (st.start_monotonic_ns != s.node_start_ns) {
        // Another node: its dead reckoning starts again at the origin, and so does the track.
        s.node_start_ns = st.start_monotonic_ns;
        // Without this the first frame would be measured against the old node's wheel totals and
        // timestamp.
        s.have_prev = false;
        s.path = FoxglovePath{};
        // Zero makes the new track due with its first point instead of up to half a second later.
        s.path_sent_ns = 0;
    }
    const PlanarPose pose = PoseOf(st);
    out.push_back({Id(TOPIC_Pose), FoxglovePoseJson(t_ns, pose)});
    out.push_back({Id(TOPIC_Tf), FoxgloveTfJson(t_ns, pose)});

    // With no earlier frame there is no distance to divide by time, so only the gyro's turn rate
    // is given, its sign reversed.
    MotionRates rates{0.0, -static_cast<double>(rec.RobotSensor.IMU7011_AngleRate)};
    if (s.have_prev)
        rates = FoxgloveMotionRates(
            rec.RobotState.State,
            rec.RobotSensor.Hall_Left_Total - s.prev.RobotSensor.Hall_Left_Total,
            rec.RobotSensor.Hall_Right_Total - s.prev.RobotSensor.Hall_Right_Total,
            st.last_frame_ns - s.prev_frame_ns, rec.RobotSensor.IMU7011_AngleRate);
    out.push_back(
        {Id(TOPIC_Status), FoxgloveStatusJson(t_ns, rec.RobotState, rec.RobotMotionRes, rates)});
    out.push_back({Id(TOPIC_Sensors), FoxgloveSensorsJson(t_ns, rec.RobotSensor)});

    // Growth is remembered until sent: a point added 200 ms after the last track goes out with the
    // first frame at 500 ms or later, even if that frame adds none.
    if (FoxglovePathAdd(s.path, pose)) s.path_grew = true;
    if (s.path_grew && t_ns - s.path_sent_ns >= VIEW_PATH_EVERY_NS) {
        out.push_back({Id(TOPIC_Path), FoxglovePathJson(t_ns, s.path)});
        s.path_grew = false;
        s.path_sent_ns = t_ns;
    }

    std::vector<FoxgloveLogLine> lines;
    // Null pointers stand for "no frame before".
    FoxgloveFrameEvents(s.have_prev ? &s.prev.RobotSensor : nullptr,
                        s.have_prev ? &s.prev.RobotMotionRes : nullptr, rec.RobotSensor,
                        rec.RobotMotionRes, lines);
    for (const FoxgloveLogLine& l : lines) out.push_back({Id(TOPIC_Log), FoxgloveLogJson(t_ns, l)});

    // Stored last, since the rates and the events above still need the previous frame.
    s.prev = rec;
    s.prev_frame_ns = st.last_frame_ns;
    s.have_prev = true;
    return out;
}

std::vector<FeedMessage> ViewFeedStatus(ViewFeedState& s, const NodeStatus_t& st, int64_t t_ns) {
    std::vector<FeedMessage> out;
    // The first look only records the state, so no change is logged at start.
    if (s.link_known && st.link_state != s.link_state) {
        FoxgloveLogLine line{FOXGLOVE_LOG_Info, ""};
        if (st.link_state == LINK_PortLost) {
            line = {FOXGLOVE_LOG_Error, FoxglovePortLostText(0)};
        } else if (s.link_state == LINK_PortLost) {
            // Tested before the general case: going from a lost port to LINK_Silent is told as the
            // port's return, not as a silent link.
            line.message = FoxglovePortBackText(-1);
        } else {
            line.level = st.link_state == LINK_Silent ? FOXGLOVE_LOG_Warning : FOXGLOVE_LOG_Info;
            line.message = std::string("link ") + NodeLinkStateName(st.link_state);
        }
        out.push_back({Id(TOPIC_Log), FoxgloveLogJson(t_ns, line)});
    }
    s.link_state = st.link_state;
    s.link_known = true;
    if (s.link_sent_ns == 0 || t_ns - s.link_sent_ns >= VIEW_LINK_EVERY_NS) {
        const FoxgloveLink l{st.frames_good,
                             st.frames_broken,
                             st.noise_bytes,
                             st.reconnections,
                             0,
                             NodeLinkStateName(st.link_state)};
        out.push_back({Id(TOPIC_Link), FoxgloveLinkJson(t_ns, l)});
        out.push_back({Id(TOPIC_Scene), FoxgloveSceneJson(t_ns, {})});
        s.link_sent_ns = t_ns;
    }
    return out;
}
