#include "ViewFeed.h"

#include <cmath>
#include <sstream>

#include "StateJson.h"

namespace {

const char* const POSE_SCHEMA =
    R"({"type":"object","properties":{"timestamp":{"type":"object","properties":{"sec":)"
    R"({"type":"integer"},"nsec":{"type":"integer"}},"required":["sec","nsec"]},"frame_id":)"
    R"({"type":"string"},"pose":{"type":"object","properties":{"position":{"type":"object",)"
    R"("properties":{"x":{"type":"number"},"y":{"type":"number"},"z":{"type":"number"}}},)"
    R"("orientation":{"type":"object","properties":{"x":{"type":"number"},"y":{"type":)"
    R"("number"},"z":{"type":"number"},"w":{"type":"number"}}}}}},"required":["timestamp",)"
    R"("frame_id","pose"]})";

const char* const STATUS_SCHEMA =
    R"({"type":"object","properties":{"pose":{"type":["object","null"]},"motion":{"type":)"
    R"(["object","null"]},"sensors":{"type":["object","null"]}},"required":["pose"]})";

}  // namespace

std::vector<ViewChannel> ViewFeedChannels() {
    return {{0, "/pose", "foxglove.PoseInFrame", POSE_SCHEMA, true},
            {1, "/status", "level0.Status", STATUS_SCHEMA, true}};
}

std::vector<FeedMessage> ViewFeedFrame(ViewFeedState& s, const NodeStatus_t& st,
                                       const Robot_msg_node01_t& rec, int64_t stamp_ns) {
    s.node_start_ns = st.start_monotonic_ns;
    const double yaw = st.pose_heading_deg * M_PI / 180;
    std::ostringstream pose;
    pose << "{\"timestamp\": {\"sec\": " << stamp_ns / 1000000000LL
         << ", \"nsec\": " << stamp_ns % 1000000000LL << "}, \"frame_id\": \"odom\", "
         << "\"pose\": {\"position\": {\"x\": " << JsonNumber(st.pose_x_mm / 1000, 4)
         << ", \"y\": " << JsonNumber(st.pose_y_mm / 1000, 4) << ", \"z\": 0}, "
         << "\"orientation\": {\"x\": 0, \"y\": 0, \"z\": " << JsonNumber(std::sin(yaw / 2), 6)
         << ", \"w\": " << JsonNumber(std::cos(yaw / 2), 6) << "}}}";
    std::ostringstream status;
    status << "{";
    WriteStateMembers(status, &st, &rec);
    status << "}";
    return {{0, pose.str()}, {1, status.str()}};
}
