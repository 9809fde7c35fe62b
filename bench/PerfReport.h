// The pure half of the performance harness: statistics of samples, the texts it reads from
// the node's log and the simulator's summary, the verdicts and the table it prints. No
// processes, descriptors or clocks, so that each piece can be checked on fixed input.
#ifndef PERFREPORT_H
#define PERFREPORT_H

#include "LinkStatistics.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct SampleSummary {
    size_t n;
    double median;
    double p99;
    double max;
};

// Nearest-rank percentiles; all zero for no samples.
SampleSummary Summarize(std::vector<double> samples);

// The nearest-rank percentile `fraction` (0.95: p95); 0 for no samples.
double Percentile(std::vector<double> samples, double fraction);

// Share of samples strictly above `bound`, in percent.
double PercentAbove(const std::vector<double>& samples, double bound);

struct SimTotals {
    uint32_t frames_sent;
    uint32_t frames_corrupted;
    uint32_t noise_bursts;
};

// Reads the simulator's summary line out of its standard output; false when there is none.
bool ParseSimSummary(const std::string& text, SimTotals& out);

struct DeliveryRun {
    std::string label;
    bool faults;  // corrupted frames and stray bytes injected
    SimTotals sim;
    NodeLinkCounts node;
    uint32_t shm_distinct;       // distinct records seen in the shared record
    double sampler_max_gap_ms;   // longest time the shared record's reader did not look
    uint32_t sampler_long_gaps;  // such pauses of more than 5 ms
    bool sampler_realtime;       // it ran with real-time priority
    double seconds;              // streaming time
    double cpu_percent;          // of one core, over the streaming time
};

struct DeliveryFigures {
    long expected;  // frames the node should have taken whole: all the simulator sent
    long lost;      // expected - decoded
    long lost_beyond_corrupted;
    bool goal_met;  // nothing lost without faults; no more than the corrupted frames with them
};

DeliveryFigures EvaluateDelivery(const DeliveryRun& r);

// The node against a stream at a fixed rate, the harness being the controller: every frame
// decoded, and the record fresh within a poll and a frame.
struct LineRateRun {
    double rate;                // frames per second
    size_t tail;                // false frame heads written after each frame
    uint32_t sent;              // frames written
    uint32_t decoded;           // good frames the node counted meanwhile
    SampleSummary age_ms;       // per frame: from its last byte written to a record holding it
    double over_bound_percent;  // frames older than STALENESS_P99_GOAL_MS
    // After the first second: the most frames written whole before the record held one.
    int most_behind;
};

// One status frame on the wire at 115200 baud, 8N1.
constexpr double FRAME_TIME_MS = 30 * 10 * 1000.0 / 115200;

struct LatencyRow {
    std::string label;
    SampleSummary us;  // microseconds
};

struct MachineInfo {
    std::string date;
    std::string cpu_model;
    int cores;
    std::string load_before;
    std::string load_after;
};

struct PerfReport {
    MachineInfo machine;
    double run_seconds;
    std::vector<DeliveryRun> delivery;
    LatencyRow queue_node;
    LatencyRow queue_forwarder;
    LatencyRow signal_node;
    LatencyRow signal_forwarder;
    SampleSummary staleness_ms;
    double staleness_over_bound_percent;
    SampleSummary staleness_loaded_ms;        // the same beside a busy loop on the other core
    std::vector<double> comeback_init_ms;     // new link -> CMD_SYS_Init's last byte, per trial
    std::vector<double> comeback_publish_ms;  // new link -> its first frame in the record
    std::vector<LineRateRun> line_rate;
    std::vector<double> recovery_s;  // link back -> first frame published, one per trial
    std::vector<double> startup_ms;  // exec -> status says running, one per start
    int early_signal_trials;         // starts with a motion signal 2 ms after the exec
    int early_signal_lived;          // of which the node lived
    double idle_seconds;
    double cpu_idle_percent;
    long node_rss_kb;
    long node_hwm_kb;
    long forwarder_rss_kb;
};

constexpr double QUEUE_LATENCY_GOAL_RATIO = 1.5;  // the signal path has the same goal
constexpr double SIGNAL_LATENCY_P99_GOAL_RATIO = 2.0;
constexpr double STALENESS_BOUND_MS = 5.0;
constexpr double STALENESS_MEDIAN_GOAL_MS = 0.3;
constexpr double STALENESS_P99_GOAL_MS = 1.5;
constexpr double STALENESS_LOADED_P99_GOAL_MS = 3.0;
constexpr double COMEBACK_INIT_MEDIAN_GOAL_MS = 30;
constexpr double COMEBACK_INIT_WORST_GOAL_MS = 100;
constexpr double COMEBACK_PUBLISH_MEDIAN_GOAL_MS = 60;
constexpr double RECOVERY_GOAL_S = 1.1;
constexpr double STARTUP_GOAL_MS = 20.0;

// The flight recorder's price: the node against motion_sim at 384 frames/s with 1 % noise, the
// recorder off and on in turns; the staleness of the shared record both ways; the bytes it
// writes per hour at 50 and at 384 frames/s, 1 % noise.
struct RecorderPerf {
    double seconds;                       // each CPU run
    std::vector<double> cpu_off, cpu_on;  // % of a core, per run
    SampleSummary stale_off_ms, stale_on_ms;
    double mb_per_hour_50;
    double mb_per_hour_384;
};

constexpr double RECORDER_CPU_GOAL_PERCENT = 0.5;

double Mean(const std::vector<double>& samples);

// Its table, section 8 of `make perf`.
void WriteRecorderPerf(std::ostream& os, const RecorderPerf& r);

// Median of `node` over that of `baseline`; 0 when the baseline has none.
double MedianRatio(const SampleSummary& node, const SampleSummary& baseline);

// The one table of `make perf`.
void WritePerfReport(std::ostream& os, const PerfReport& r);

#endif
