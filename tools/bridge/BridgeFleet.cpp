/*
 * Turns the fleet topics' text into plain values and back: a robot's id is cut out of a topic, a
 * state payload fills a FleetRow, and the rows are printed as a table. In the other direction it
 * builds a goto command as JSON and matches later result payloads to that command by id. The
 * functions share no state; rows and results belong to the caller. Payloads are parsed without
 * exceptions and each field's type is checked before it is read, so a malformed message ends in
 * false or a default value.
 */
#include "BridgeFleet.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "BridgeArgs.h"
#include "BridgeText.h"

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using bridge_text::Dump;

std::string RobotOfTopic(const std::string& prefix, const std::string& topic,
                         const std::string& leaf) {
    // With prefix "fleet" and leaf "state", "fleet/r1/state" has 14 characters, 6 of head and 6 of
    // tail, which leaves "r1".
    const std::string head = prefix + "/", tail = "/" + leaf;
    // Leaves at least one character for the robot, and keeps the unsigned subtractions below from
    // wrapping. It also refuses "fleet/state", where head and tail would share the slash.
    if (topic.size() <= head.size() + tail.size()) return "";
    if (topic.compare(0, head.size(), head) != 0) return "";
    if (topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) return "";
    const std::string robot = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // The middle part may still hold a slash of its own, as nothing above looks inside it.
    return IsTopicLevel(robot) ? robot : "";
}

// The row is written only once the time has been read, so a false return leaves it as it was.
// `robot` and `online` are never touched here.
bool FleetApplyState(FleetRow& row, const std::string& payload) {
    const json j = json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    const auto time = j.find("time");
    if (time == j.end() || !time->is_string()) return false;
    // The state's own time, back into nanoseconds: "YYYY-MM-DDTHH:MM:SS.mmmZ".
    tm utc{};
    int milli = 0;
    if (sscanf(time->get_ref<const std::string&>().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ",
               &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec,
               &milli) != 7)
        return false;
    // tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4. timegm reads the
    // fields as UTC, whatever the local zone.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    row.state_realtime_ns = static_cast<int64_t>(timegm(&utc)) * 1000000000LL + milli * 1000000LL;
    row.have_state = true;
    const auto str = [&](const json& o, const char* k) {
        const auto it = o.find(k);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string("-");
    };
    const auto num = [&](const json& o, const char* k) {
        const auto it = o.find(k);
        return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    row.link = str(j, "link");
    const auto alive = j.find("node_alive");
    row.node_alive = alive != j.end() && alive->is_boolean() && alive->get<bool>();
    // Without a pose object the row keeps its last position, whereas link, node_alive and motion
    // fall back to defaults.
    const auto pose = j.find("pose");
    if (pose != j.end() && pose->is_object()) {
        row.x_mm = num(*pose, "x_mm");
        row.y_mm = num(*pose, "y_mm");
        row.heading_deg = num(*pose, "heading_deg");
    }
    const auto motion = j.find("motion");
    row.motion = motion != j.end() && motion->is_object()
                     ? str(*motion, "state") + "/" + str(*motion, "exec")
                     : std::string("-");
    return true;
}

void WriteFleetTable(std::ostream& os, const std::vector<FleetRow>& rows, int64_t now_ns) {
    // The caller's stream keeps its own number format.
    std::ios saved(nullptr);
    // The fixed notation, precision and alignment set below stay on a stream until changed; only
    // setw ends with the next item.
    saved.copyfmt(os);
    os << std::left << std::setw(14) << "ROBOT" << std::setw(8) << "ONLINE" << std::setw(10)
       << "LINK" << std::setw(6) << "NODE" << std::right << std::setw(9) << "X_MM" << std::setw(9)
       << "Y_MM" << std::setw(9) << "HDG_DEG"
       << "  " << std::left << std::setw(36) << "MOTION" << std::right << std::setw(7) << "AGE_S"
       << "\n";
    for (const FleetRow& r : rows) {
        os << std::left << std::setw(14) << r.robot << std::setw(8) << (r.online ? "yes" : "no");
        if (!r.have_state) {
            os << "(no state yet)\n";
            continue;
        }
        os << std::setw(10) << r.link << std::setw(6) << (r.node_alive ? "yes" : "no") << std::right
           << std::fixed << std::setprecision(1) << std::setw(9) << r.x_mm << std::setw(9) << r.y_mm
           << std::setw(9) << r.heading_deg << "  " << std::left << std::setw(36) << r.motion
           << std::right << std::setw(7) << std::max(0.0, (now_ns - r.state_realtime_ns) * 1e-9)
           << "\n";
    }
    os.copyfmt(saved);
}

std::string BuildGotoCommandJson(const std::string& id, double x_mm, double y_mm,
                                 double heading_deg, int64_t sent_at_ms) {
    ojson j;
    j["id"] = id;
    j["goto"] = {{"x_mm", x_mm}, {"y_mm", y_mm}, {"heading_deg", heading_deg}};
    j["sent_at"] = sent_at_ms;
    return Dump(j);
}

// `out` is reset first and filled only on the paths that return true, so after false it holds the
// defaults.
bool FleetParseResult(const std::string& payload, const std::string& id, FleetGotoResult& out) {
    out = FleetGotoResult{};
    const json j = json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    const auto rid = j.find("id");
    if (rid == j.end() || !rid->is_string() || rid->get<std::string>() != id) return false;
    const auto error = j.find("error");
    const std::string why = error != j.end() && error->is_string() ? error->get<std::string>() : "";
    const auto accepted = j.find("accepted");
    if (accepted != j.end() && accepted->is_boolean()) {
        // A boolean `accepted` decides alone: true means the goto is still to finish, so the
        // caller goes on waiting; false is final.
        if (accepted->get<bool>()) return false;
        out.refused = true;
        out.text = "refused: " + why;
        return true;
    }
    const auto done = j.find("done");
    if (done == j.end() || !done->is_boolean() || !done->get<bool>()) return false;
    out.done = true;
    const auto reached = j.find("reached");
    // A finished goto with no boolean `reached` counts as not reached.
    out.reached = reached != j.end() && reached->is_boolean() && reached->get<bool>();
    std::ostringstream os;
    os << (out.reached ? "reached" : "not reached");
    if (!out.reached && !why.empty()) os << ": " << why;
    const auto pose = j.find("pose");
    if (pose != j.end() && pose->is_object()) {
        const auto num = [&](const char* k) {
            const auto it = pose->find(k);
            return it != pose->end() && it->is_number() ? it->get<double>() : 0.0;
        };
        os << std::fixed << std::setprecision(1) << " at (" << num("x_mm") << ", " << num("y_mm")
           << ", " << num("heading_deg") << ")";
    }
    out.text = os.str();
    return true;
}
