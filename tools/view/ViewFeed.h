// The node as it runs, turned into l0view's channels through the viewers' shared channel
// definitions (FoxgloveChannels): the topics, schemas and messages of the recording's export,
// from the status object and the shared record instead of a recording. Pure: the loop feeds it.
#ifndef VIEWFEED_H
#define VIEWFEED_H

#include <cstdint>
#include <string>
#include <vector>

#include "FoxgloveChannels.h"
#include "NodeRecord.h"
#include "NodeStatus.h"
#include "ViewCore.h"

struct FeedMessage {
    uint32_t channel;  // the id in ViewFeedChannels()
    std::string json;
};

// The live channels: every topic of the export but /commands, whose frames only a recording
// of the line holds. Ids are dense from 0.
std::vector<ViewChannel> ViewFeedChannels();
// The id of `topic` among them; -1 when it is not live.
int ViewFeedChannelId(FoxgloveTopic topic);

// The track is sent when it grew, at most this often: it is the largest message.
constexpr int64_t VIEW_PATH_EVERY_NS = 500000000;
// The link's counters and the scene, as in the export: once a second.
constexpr int64_t VIEW_LINK_EVERY_NS = 1000000000;

struct ViewFeedState {
    int64_t node_start_ns = 0;  // the node followed; a new one starts the track afresh
    bool have_prev = false;
    Robot_msg_node01_t prev{};
    int64_t prev_frame_ns = 0;
    FoxglovePath path;
    bool path_grew = false;
    int64_t path_sent_ns = 0;
    int64_t link_sent_ns = 0;
    uint32_t link_state = 0;  // NodeLinkState last told; 0 before any
    bool link_known = false;
};

// The messages of one new frame of the node: pose, tf, status, sensors; the track when due;
// log lines for what changed since the frame before. `t_ns` the frame's arrival on the wall
// clock.
std::vector<FeedMessage> ViewFeedFrame(ViewFeedState& s, const NodeStatus_t& st,
                                       const Robot_msg_node01_t& rec, int64_t t_ns);

// The messages that do not wait for a frame, from a look at the status object at `t_ns`:
// /link and /scene when due, a log line when the link's state changed (a lost port sends no
// frames to tell it).
std::vector<FeedMessage> ViewFeedStatus(ViewFeedState& s, const NodeStatus_t& st, int64_t t_ns);

#endif
