// The node's state as l0view's channels and their JSON messages.
#ifndef VIEWFEED_H
#define VIEWFEED_H

#include <cstdint>
#include <string>
#include <vector>

#include "NodeRecord.h"
#include "NodeStatus.h"
#include "ViewCore.h"

struct FeedMessage {
    uint32_t channel;  // index into ViewFeedChannels()
    std::string json;
};

struct ViewFeedState {
    int64_t node_start_ns = 0;
};

std::vector<ViewChannel> ViewFeedChannels();
std::vector<FeedMessage> ViewFeedFrame(ViewFeedState& s, const NodeStatus_t& st,
                                       const Robot_msg_node01_t& rec, int64_t stamp_ns);

#endif
