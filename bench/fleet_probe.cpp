// The far side of `make fleet-bench`: one MQTT client on the fleet's broker that waits for every
// robot, then measures an idle phase and a command phase, and prints one table row for each.
//   fleet_probe --broker HOST:PORT --prefix P --robots N --dir DIR --broker-pid PID
//               [--idle S] [--command S] [--interval S]
// Robots are named r001 to rNNN; each robot's processes (motion_sim, level0_node, l0bridge) are
// found by their working directory DIR/<robot>. In the command phase each robot gets a 5 degree
// turn, left and right by turns, every --interval seconds, the robots spread over the interval,
// each stamped with sent_at. Figures:
//   CPU      % of one core over the phase: each part per robot (mean), the broker's share (its
//            own over N), the sum per robot; the bridge's wake-ups a second (voluntary switches
//            of all its threads, mean per robot)
//   state    messages a second per robot (the lowest and the mean), gaps between two of one
//            robot (the longest, and how many over 300 ms)
//   command  publish to its result's arrival: median, p95, max
//   RSS      VmRSS at the end (mean per part, the broker's own)
//   errors   refused and missing results, `online` false, robots never up
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "NodeClock.h"
#include "PerfReport.h"
#include "ProcFiles.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;

struct Robot {
    std::string name;
    pid_t sim = -1, node = -1, bridge = -1;
    bool up = false;
    std::vector<double> states;  // arrival times in the phase measured
};

struct Shared {
    std::mutex mutex;
    std::string prefix;
    std::map<std::string, size_t> index;  // robot name to its place in `robots`
    std::vector<Robot> robots;
    bool measuring = false;
    std::map<std::string, double> results;  // command id to the arrival of its result
    int refused = 0, offline = 0;
    std::string first_refusal;
};

void OnMessage(mosquitto*, void* arg, const mosquitto_message* m) {
    Shared& s = *static_cast<Shared*>(arg);
    const double now = Now();
    const std::string topic = m->topic;
    const std::string head = s.prefix + "/";
    if (topic.compare(0, head.size(), head) != 0) return;
    const size_t slash = topic.find('/', head.size());
    if (slash == std::string::npos) return;
    const std::string name = topic.substr(head.size(), slash - head.size());
    const std::string leaf = topic.substr(slash + 1);
    const char* p = static_cast<const char*>(m->payload);
    const std::string payload(p, p + m->payloadlen);
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.index.find(name);
    if (it == s.index.end()) return;
    Robot& r = s.robots[it->second];
    if (leaf == "state") {
        if (m->retain) return;  // an old one, kept by the broker
        const json j = json::parse(payload, nullptr, false);
        r.up = j.is_object() && j.value("node_alive", false) && j.value("link", "") == "up";
        if (s.measuring) r.states.push_back(now);
    } else if (leaf == "online") {
        if (payload == "false" && s.measuring) ++s.offline;
    } else if (leaf == "cmd/result") {
        const json j = json::parse(payload, nullptr, false);
        if (!j.is_object() || !j.contains("accepted") || !j["id"].is_string()) return;
        s.results.emplace(j["id"].get<std::string>(), now);
        if (!j["accepted"].get<bool>()) {
            if (s.refused++ == 0) s.first_refusal = payload;
        }
    }
}

std::string Cwd(pid_t pid) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Each robot's three processes, by their working directory.
void FindProcesses(Shared& s, const std::string& dir) {
    DIR* d = opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string comm = ProcComm(pid);
        if (comm != "motion_sim" && comm != "level0_node" && comm != "l0bridge") continue;
        const std::string cwd = Cwd(pid);
        if (cwd.compare(0, dir.size() + 1, dir + "/") != 0) continue;
        const auto it = s.index.find(cwd.substr(dir.size() + 1));
        if (it == s.index.end()) continue;
        Robot& r = s.robots[it->second];
        (comm == "motion_sim" ? r.sim : comm == "level0_node" ? r.node : r.bridge) = pid;
    }
    closedir(d);
}

struct Snapshot {
    double at = 0;
    std::vector<double> sim, node, bridge;  // CPU seconds
    std::vector<long> wakes;
    double broker = 0;
};

Snapshot Take(const Shared& s, pid_t broker) {
    Snapshot n;
    n.at = Now();
    for (const Robot& r : s.robots) {
        n.sim.push_back(ProcCpuSeconds(r.sim));
        n.node.push_back(ProcCpuSeconds(r.node));
        n.bridge.push_back(ProcCpuSeconds(r.bridge));
        n.wakes.push_back(ProcVoluntarySwitches(r.bridge));
    }
    n.broker = ProcCpuSeconds(broker);
    return n;
}

double MeanPercent(const std::vector<double>& a, const std::vector<double>& b, double span) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += b[i] - a[i];
    return a.empty() ? 0 : 100.0 * sum / static_cast<double>(a.size()) / span;
}

void PrintRow(const char* phase, const Shared& s, pid_t broker_pid, const Snapshot& a,
              const Snapshot& b, const std::vector<double>& round_trips_ms, int missing,
              int never_up) {
    const double span = b.at - a.at;
    const double n = static_cast<double>(s.robots.size());
    const double sim = MeanPercent(a.sim, b.sim, span), node = MeanPercent(a.node, b.node, span),
                 bridge = MeanPercent(a.bridge, b.bridge, span);
    const double broker = 100.0 * (b.broker - a.broker) / span / n;
    double wakes = 0;
    for (size_t i = 0; i < a.wakes.size(); ++i)
        wakes += static_cast<double>(b.wakes[i] - a.wakes[i]);
    wakes /= n * span;
    double rate_min = 1e9, rate_sum = 0, gap_max = 0;
    int gaps_over = 0;
    for (const Robot& r : s.robots) {
        const double rate = static_cast<double>(r.states.size()) / span;
        rate_min = std::min(rate_min, rate);
        rate_sum += rate;
        for (size_t i = 1; i < r.states.size(); ++i) {
            const double gap = (r.states[i] - r.states[i - 1]) * 1000;
            gap_max = std::max(gap_max, gap);
            gaps_over += gap > 300;
        }
    }
    char cmd[96] = "-";
    if (!round_trips_ms.empty()) {
        const SampleSummary t = Summarize(round_trips_ms);
        std::snprintf(cmd, sizeof cmd, "%.1f / %.1f / %.1f (%zu)", t.median,
                      Percentile(round_trips_ms, 0.95), t.max, t.n);
    }
    double rss_sim = 0, rss_node = 0, rss_bridge = 0;
    for (const Robot& r : s.robots) {
        rss_sim += ProcStatusKb(r.sim, "VmRSS");
        rss_node += ProcStatusKb(r.node, "VmRSS");
        rss_bridge += ProcStatusKb(r.bridge, "VmRSS");
    }
    std::printf(
        "| %zu | %s | %.2f + %.2f + %.2f + %.2f = %.2f | %.1f | %.2f / %.2f | %.0f ms, %d over "
        "300 ms | %s | %.0f / %.0f / %.0f kB, broker %ld kB | %d refused, %d missing, %d "
        "offline, %d never up |\n",
        s.robots.size(), phase, sim, node, bridge, broker, sim + node + bridge + broker, wakes,
        rate_min, rate_sum / n, gap_max, gaps_over, cmd, rss_sim / n, rss_node / n, rss_bridge / n,
        ProcStatusKb(broker_pid, "VmRSS"), s.refused, missing, s.offline, never_up);
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", dir;
    int port = 1883, count = 0;
    pid_t broker = -1;
    double idle_s = 30, command_s = 30, interval_s = 2;
    Shared s;
    s.prefix = "fleet";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--broker") {
            const size_t colon = v.rfind(':');
            host = v.substr(0, colon);
            port = std::atoi(v.c_str() + colon + 1);
        } else if (a == "--prefix") {
            s.prefix = v;
        } else if (a == "--robots") {
            count = std::atoi(v.c_str());
        } else if (a == "--dir") {
            dir = v;
        } else if (a == "--broker-pid") {
            broker = std::atoi(v.c_str());
        } else if (a == "--idle") {
            idle_s = std::atof(v.c_str());
        } else if (a == "--command") {
            command_s = std::atof(v.c_str());
        } else if (a == "--interval") {
            interval_s = std::atof(v.c_str());
        }
    }
    if (count < 1 || dir.empty() || broker <= 0 || interval_s <= 0) {
        std::fprintf(stderr,
                     "usage: fleet_probe --broker HOST:PORT --prefix P --robots N --dir DIR "
                     "--broker-pid PID [--idle S] [--command S] [--interval S]\n");
        return 2;
    }
    for (int i = 1; i <= count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "r%03d", i);
        s.index[name] = s.robots.size();
        Robot r;
        r.name = name;
        s.robots.push_back(r);
    }
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new(nullptr, true, &s);
    // Its own small-packet delay would be part of every round trip.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(mosq, OnMessage);
    const std::string all = s.prefix + "/+/";
    if (mosquitto_connect(mosq, host.c_str(), port, 10) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(mosq, nullptr, (all + "state").c_str(), 0) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(mosq, nullptr, (all + "online").c_str(), 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(mosq, nullptr, (all + "cmd/result").c_str(), 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "fleet_probe: cannot reach the broker at %s:%d\n", host.c_str(), port);
        return 1;
    }

    // Every robot up (node alive, link up), or the wait's end.
    const double wait_end = Now() + 60 + count * 0.5;
    int never_up = count;
    while (Now() < wait_end) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            never_up = static_cast<int>(std::count_if(s.robots.begin(), s.robots.end(),
                                                      [](const Robot& r) { return !r.up; }));
        }
        if (never_up == 0) break;
        usleep(200000);
    }
    FindProcesses(s, dir);
    std::fprintf(stderr, "fleet_probe: %d of %d robots up\n", count - never_up, count);
    usleep(1000000);

    auto begin = [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (Robot& r : s.robots) r.states.clear();
        s.measuring = true;
        return Take(s, broker);
    };
    auto end = [&] {
        Snapshot b = Take(s, broker);
        std::lock_guard<std::mutex> lock(s.mutex);
        s.measuring = false;
        return b;
    };

    std::printf(
        "| robots | phase | CPU %% of a core per robot: sim + node + bridge + broker share = sum "
        "| bridge wake-ups/s | state/s per robot, lowest / mean | longest state gap | command "
        "-> result ms median / p95 / max (n) | RSS per part: sim / node / bridge | errors |\n"
        "|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    Snapshot a = begin();
    usleep(static_cast<useconds_t>(idle_s * 1e6));
    Snapshot b = end();
    PrintRow("idle", s, broker, a, b, {}, 0, never_up);
    std::fflush(stdout);

    std::map<std::string, double> sent;
    a = begin();
    const double t0 = a.at;
    for (int k = 0;; ++k) {
        bool any = false;
        for (int i = 0; i < count; ++i) {
            const double due = t0 + k * interval_s + i * interval_s / count;
            if (due >= t0 + command_s) continue;
            any = true;
            const double wait = due - Now();
            if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
            const std::string id = "c" + std::to_string(i + 1) + "-" + std::to_string(k);
            const std::string payload =
                "{\"id\":\"" + id + "\",\"move\":\"" + (k % 2 ? "right" : "left") +
                "\",\"amount\":5,\"sent_at\":" + std::to_string(RealtimeNs() / 1000000) + "}";
            const std::string topic =
                s.prefix + "/" + s.robots[static_cast<size_t>(i)].name + "/cmd";
            sent[id] = Now();
            mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, false);
        }
        if (!any) break;
    }
    const double left = t0 + command_s - Now();
    if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
    b = end();
    usleep(3000000);  // the last results
    std::vector<double> trips;
    int missing = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const auto& c : sent) {
            const auto it = s.results.find(c.first);
            if (it == s.results.end())
                ++missing;
            else
                trips.push_back((it->second - c.second) * 1000);
        }
    }
    PrintRow("command", s, broker, a, b, trips, missing, never_up);
    if (!s.first_refusal.empty())
        std::fprintf(stderr, "fleet_probe: first refusal: %s\n", s.first_refusal.c_str());
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, true);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return 0;
}
