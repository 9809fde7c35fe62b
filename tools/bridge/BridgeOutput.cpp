#include "BridgeOutput.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "BridgeText.h"
#include "StateJson.h"

using ojson = nlohmann::ordered_json;
using bridge_text::Dump;

namespace {

// Rounded to `digits` decimals for the wire; adding 0 turns -0 into 0.
double Round(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(v * scale) / scale + 0.0;
}

}  // namespace

std::string Rfc3339Ms(int64_t realtime_ns) {
    // Floor division, so that a time before the epoch still has its milliseconds in 0..999.
    int64_t ms = realtime_ns / 1000000;
    if (realtime_ns < 0 && realtime_ns % 1000000 != 0) --ms;
    int64_t s = ms / 1000;
    int milli = static_cast<int>(ms % 1000);
    if (milli < 0) {
        milli += 1000;
        --s;
    }
    const time_t t = static_cast<time_t>(s);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[80];  // room for any int fields, so that nothing is ever cut
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milli);
    return text;
}

std::string BuildStateJson(const StateInput& in) {
    ojson j;
    j["robot"] = in.robot;
    j["seq"] = in.seq;
    j["time"] = Rfc3339Ms(in.realtime_ns);
    j["node_alive"] = in.node_alive;
    j["node_pid"] = in.have_status ? ojson(in.status.pid) : ojson(nullptr);
    if (!in.node_alive) j["node_reason"] = in.node_reason;
    j["link"] = in.have_status ? NodeLinkStateName(in.status.link_state) : "none";
    // Pose, motion and sensors come from the writer that l0ctl's watch uses, read back so that
    // the strings from the network around them are dumped by the JSON library.
    std::ostringstream members;
    members << "{";
    WriteStateMembers(members, in.have_status ? &in.status : nullptr,
                      in.have_record ? &in.record : nullptr);
    members << "}";
    const ojson state = ojson::parse(members.str(), nullptr, false);
    for (const auto& item : state.items()) j[item.key()] = item.value();
    j["goto"] = in.goto_id.empty() ? ojson(nullptr) : ojson(in.goto_id);
    // Who drives and the emergency stop latch, as `l0ctl status --json` shows them.
    const NodeControl_t& c = in.control;
    if (!in.have_control || c.driver_class == DRIVER_None) {
        j["driver"] = nullptr;
    } else {
        j["driver"] = {
            {"pid", c.driver_pid},
            {"name", std::string(c.driver_name, strnlen(c.driver_name, sizeof c.driver_name))},
            {"class", DriverClassName(c.driver_class)},
            {"since", Rfc3339Ms(c.driver_since_realtime_ns)}};
    }
    if (!in.have_control) {
        j["estop"] = nullptr;
    } else if (c.estop_latched == 0) {
        j["estop"] = {{"latched", false}, {"by", nullptr}, {"since", nullptr}};
    } else {
        j["estop"] = {{"latched", true},
                      {"by",
                       {{"pid", c.estop_by_pid},
                        {"name", std::string(c.estop_by_name,
                                             strnlen(c.estop_by_name, sizeof c.estop_by_name))}}},
                      {"since", Rfc3339Ms(c.estop_since_realtime_ns)}};
    }
    return Dump(j);
}

std::string BuildResultJson(const BridgeCommand& cmd, bool accepted, const std::string& error) {
    ojson j;
    j["id"] = cmd.has_id ? ojson(cmd.id) : ojson(nullptr);
    j["accepted"] = accepted;
    j["error"] = accepted ? ojson(nullptr) : ojson(error);
    return Dump(j);
}

std::string BuildGotoDoneJson(const std::string& id, bool reached, const pose_t& pose,
                              const std::string& error) {
    ojson j;
    j["id"] = id;
    j["done"] = true;
    j["reached"] = reached;
    j["pose"] = {{"x_mm", Round(pose.x, 1)},
                 {"y_mm", Round(pose.y, 1)},
                 {"heading_deg", Round(pose.theta, 2)}};
    j["error"] = reached ? ojson(nullptr) : ojson(error);
    return Dump(j);
}
