// The fleet view's side of the topics: rows from the robots' retained messages, its goto
// commands and their results, and its table.
#ifndef BRIDGEFLEET_H
#define BRIDGEFLEET_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// One robot as the fleet view knows it, from its retained messages.
struct FleetRow {
    std::string robot;
    bool online = false;
    bool have_state = false;
    std::string link;
    bool node_alive = false;
    double x_mm = 0, y_mm = 0, heading_deg = 0;
    std::string motion;  // motion state / execution state
    int64_t state_realtime_ns = 0;
};
// Robot id of a topic <prefix>/<robot>/<leaf>, or empty when `topic` is not such a topic.
std::string RobotOfTopic(const std::string& prefix, const std::string& topic,
                         const std::string& leaf);
// Updates `row` from a state payload; false when it is not a state message.
bool FleetApplyState(FleetRow& row, const std::string& payload);
// A goto command as the fleet view sends it, stamped with the sender's clock.
std::string BuildGotoCommandJson(const std::string& id, double x_mm, double y_mm,
                                 double heading_deg, int64_t sent_at_ms);
// What a cmd/result payload says about the command `id`.
struct FleetGotoResult {
    bool refused = false;
    bool done = false;
    bool reached = false;
    std::string text;  // "refused: ...", "reached at (x, y, heading)", "not reached: ..."
};
// false when the payload is not a result of `id`, or only says that it was accepted.
bool FleetParseResult(const std::string& payload, const std::string& id, FleetGotoResult& out);
// The table, one line per robot in the order given; age from the state's time to `now_ns`.
void WriteFleetTable(std::ostream& os, const std::vector<FleetRow>& rows, int64_t now_ns);

#endif
