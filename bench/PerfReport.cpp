/*
 * Turns raw samples and counts into medians, percentiles, verdicts and the printed text of the
 * performance report. Summarize and Percentile sort a copy of their samples and pick a rank
 * through NearestRank; MedianRatio and EvaluateDelivery derive the compared figures from those
 * summaries and from frame counts. WritePerfReport lays the results out in numbered sections,
 * building rows with Format and judging each against the goal constants of the header.
 * WriteRecorderPerf prints section 8 by itself. The code keeps no state between calls, so a result
 * depends on the arguments alone.
 */
#include "PerfReport.h"

#include "LinkStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Rank ceil(p * n), 1-based: the smallest sample that at least a share p of all lie at or below.
double NearestRank(const std::vector<double>& sorted, double p) {
    // Rounding up means the result is a real sample, not an interpolation: 4 samples at 0.5 give
    // rank 2, the second smallest, and 150 samples at 0.99 give ceil(148.5) = 149.
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    // A fraction of 0 gives rank 0, and rank - 1 would then wrap around, size_t being unsigned.
    // The clamps do not help an empty vector, so callers must return before coming here.
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return sorted[rank - 1];
}

// Declared apart from its definition to carry the attribute: the compiler then checks the
// arguments from the second on against the format string, as it does for printf.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The result holds at most 511 characters; vsnprintf cuts the rest, a closing newline included.
// Long legends therefore go straight to the stream, and a row with a free-form label has to stay
// below that length.
std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

std::string LatencyLine(const LatencyRow& row) {
    return Format("  %-28s %7zu %9.1f %9.1f %9.1f\n", row.label.c_str(), row.us.n, row.us.median,
                  row.us.p99, row.us.max);
}

// `p99_goal`: the node's p99 against the baseline's too; 0 for none.
std::string RatioLine(const LatencyRow& node, const LatencyRow& baseline, double p99_goal) {
    // 0 stands for "no ratio": it comes from a baseline without a usable median, and also from a
    // node without samples. Both must read as MISSED, hence the test for ratio > 0 beside the
    // goal.
    const double ratio = MedianRatio(node.us, baseline.us);
    std::string line = Format("  median node / baseline: %.2f", ratio);
    const bool met = ratio > 0 && ratio <= QUEUE_LATENCY_GOAL_RATIO;
    line += Format(" (goal <= %.1f: %s", QUEUE_LATENCY_GOAL_RATIO, met ? "met" : "MISSED");
    // The excess is relative to the goal, not to the baseline: a ratio of 1.80 against 1.5 prints
    // "by 20%". Without a ratio there is no excess to print.
    if (!met && ratio > 0)
        line += Format(" by %.0f%%", (ratio / QUEUE_LATENCY_GOAL_RATIO - 1) * 100);
    line += ")";
    // The p99 gets a verdict of its own and leaves the median's untouched. The test of the
    // baseline's p99 also keeps the division from a zero.
    if (p99_goal > 0 && baseline.us.p99 > 0) {
        const double p99 = node.us.p99 / baseline.us.p99;
        line += Format("; p99: %.2f (goal <= %.1f: %s)", p99, p99_goal,
                       p99 <= p99_goal ? "met" : "MISSED");
    }
    return line + "\n";
}

}  // namespace

// Taken by value because sorting would otherwise reorder the caller's samples. Below 100 samples
// the p99 rank is the last one, so p99 equals max there.
SampleSummary Summarize(std::vector<double> samples) {
    SampleSummary s{};
    s.n = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    s.median = NearestRank(samples, 0.5);
    s.p99 = NearestRank(samples, 0.99);
    s.max = samples.back();
    return s;
}

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return NearestRank(samples, fraction);
}

// A sample equal to the bound does not count: 3 of 200 samples above it give 1.5. The early return
// for no samples avoids 0 / 0.
double PercentAbove(const std::vector<double>& samples, double bound) {
    if (samples.empty()) return 0;
    const auto above =
        std::count_if(samples.begin(), samples.end(), [bound](double v) { return v > bound; });
    return 100.0 * static_cast<double>(above) / static_cast<double>(samples.size());
}

bool ParseSimSummary(const std::string& text, SimTotals& out) {
    const char* label = "motion_sim: frames sent ";
    // Searching from the end picks the last summary when the text holds several.
    const size_t at = text.rfind(label);
    if (at == std::string::npos) return false;
    unsigned long sent = 0, corrupted = 0, noise = 0;
    // All three numbers must convert before anything is stored, so a line cut short leaves `out`
    // as it was. "3000 (corrupted 30, noise bursts 12)" after the label gives 3000, 30 and 12.
    if (std::sscanf(text.c_str() + at + std::strlen(label), "%lu (corrupted %lu, noise bursts %lu)",
                    &sent, &corrupted, &noise) != 3)
        return false;
    out.frames_sent = static_cast<uint32_t>(sent);
    out.frames_corrupted = static_cast<uint32_t>(corrupted);
    out.noise_bursts = static_cast<uint32_t>(noise);
    return true;
}

DeliveryFigures EvaluateDelivery(const DeliveryRun& r) {
    DeliveryFigures f{};
    f.expected = static_cast<long>(r.sim.frames_sent);
    // Both counts become signed before the subtraction, since the node may have decoded more than
    // was sent and the difference then has to go negative rather than wrap.
    f.lost = f.expected - static_cast<long>(r.node.correct);
    f.lost_beyond_corrupted = f.lost - static_cast<long>(r.sim.frames_corrupted);
    // With 1000 sent, 10 corrupted and 992 decoded, lost is 8 and beyond is -2: met in a run with
    // faults, missed in one without. A negative loss fails either way, because more frames decoded
    // than sent means the counts do not match.
    f.goal_met = f.lost >= 0 && (r.faults ? f.lost_beyond_corrupted <= 0 : f.lost == 0);
    return f;
}

double MedianRatio(const SampleSummary& node, const SampleSummary& baseline) {
    if (baseline.n == 0 || baseline.median <= 0) return 0;
    return node.median / baseline.median;
}

// Sections 1 to 5 are always written; 6, 6b and 7 appear only when their sample vectors are
// filled. The numbers are fixed text, so a skipped section leaves a gap instead of renumbering the
// rest.
void WritePerfReport(std::ostream& os, const PerfReport& r) {
    const MachineInfo& m = r.machine;
    os << "robot_level0 performance, " << m.date << "\n"
       << "machine: " << m.cores << " cores, " << m.cpu_model << "\n"
       << "load average (1, 5, 15 min): " << m.load_before << " before, " << m.load_after
       << " after\n\n";

    os << Format(
        "1. Status-frame delivery, %.0f s per run (motion_sim -> level0_node -> shared "
        "record)\n",
        r.run_seconds);
    // The widths here repeat those of the row format in the loop below; change both together or
    // the columns drift apart.
    os << Format("  %-30s %6s %5s %5s %6s %6s %6s %5s %6s %5s %s\n", "run", "sent", "corr", "noise",
                 "decode", "broken", "shm", "lost", "beyond", "cpu%", "goal");
    // Gathered during the loop and printed after the legend, so that notes do not break up the
    // table.
    std::string reader_notes;
    for (const DeliveryRun& d : r.delivery) {
        const DeliveryFigures f = EvaluateDelivery(d);
        // A run without faults shows a dash, since its verdict rests on lost alone.
        const std::string beyond = d.faults ? std::to_string(f.lost_beyond_corrupted) : "-";
        os << Format("  %-30s %6u %5u %5u %6u %6u %6u %5ld %6s %5.1f %s\n", d.label.c_str(),
                     d.sim.frames_sent, d.sim.frames_corrupted, d.sim.noise_bursts, d.node.correct,
                     d.node.broken, d.shm_distinct, f.lost, beyond.c_str(), d.cpu_percent,
                     f.goal_met ? "met" : "MISSED");
        // A reader without real-time priority is noted even when it had no long pause.
        if (d.sampler_long_gaps > 0 || !d.sampler_realtime)
            reader_notes +=
                Format("  %s: reader %s, %u pauses over 5 ms, longest %.1f ms\n", d.label.c_str(),
                       d.sampler_realtime ? "real-time" : "not real-time", d.sampler_long_gaps,
                       d.sampler_max_gap_ms);
    }
    os << "  sent/corr/noise: the simulator's counts (a frame is sent with its last byte);\n"
          "  decode/broken: the node's statistics; shm: distinct records read under the\n"
          "  semaphore; lost = sent - decode; beyond = lost - corr. The node publishes every\n"
          "  frame the moment its last byte is read.\n";
    if (!reader_notes.empty())
        os << "  A reader pause may hide records from the shm column:\n" << reader_notes;
    os << "\n";

    os << Format("2. Command latency, queue -> line (us)  %7s %9s %9s %9s\n", "n", "median", "p99",
                 "max")
       << LatencyLine(r.queue_node) << LatencyLine(r.queue_forwarder)
       << RatioLine(r.queue_node, r.queue_forwarder, 0) << "\n";

    os << Format("3. Command latency, signal -> line (us) %7s %9s %9s %9s\n", "n", "median", "p99",
                 "max")
       << LatencyLine(r.signal_node) << LatencyLine(r.signal_forwarder)
       << RatioLine(r.signal_node, r.signal_forwarder, SIGNAL_LATENCY_P99_GOAL_RATIO) << "\n";

    const SampleSummary& s = r.staleness_ms;
    const SampleSummary& sl = r.staleness_loaded_ms;
    const bool stale_met = s.median <= STALENESS_MEDIAN_GOAL_MS && s.p99 <= STALENESS_P99_GOAL_MS;
    os << Format("4. Staleness, line -> shared record (ms) %6s %9s %9s %9s %s\n", "n", "median",
                 "p99", "max", "goal")
       << Format("  %-28s %7zu %9.2f %9.2f %9.2f median <= %.1f, p99 <= %.1f: %s\n",
                 "single frames, random phase", s.n, s.median, s.p99, s.max,
                 STALENESS_MEDIAN_GOAL_MS, STALENESS_P99_GOAL_MS, stale_met ? "met" : "MISSED");
    // The loaded case is judged by its p99 only, against a looser bound than the quiet one.
    if (sl.n > 0)
        os << Format("  %-28s %7zu %9.2f %9.2f %9.2f p99 <= %.1f: %s\n",
                     "the same, other core busy", sl.n, sl.median, sl.p99, sl.max,
                     STALENESS_LOADED_P99_GOAL_MS,
                     sl.p99 <= STALENESS_LOADED_P99_GOAL_MS ? "met" : "MISSED");
    if (!r.line_rate.empty())
        os << "  streams at a fixed rate, 8-byte bursts at 115200 baud; age of the record per\n"
              "  frame from its last byte:\n";
    for (const LineRateRun& l : r.line_rate) {
        // A rate of 384 with a tail of 5 reads "384/s + 5 false heads"; with no tail it reads "384
        // frames/s".
        const std::string label = l.tail > 0 ? Format("%.0f/s + %zu false heads", l.rate, l.tail)
                                             : Format("%.0f frames/s", l.rate);
        // Fresh records are not enough: a stream also fails if one frame went undecoded or if the
        // record ever fell two frames behind.
        const bool met = l.age_ms.median <= STALENESS_MEDIAN_GOAL_MS &&
                         l.age_ms.p99 <= STALENESS_P99_GOAL_MS && l.most_behind <= 1 &&
                         l.decoded == l.sent;
        os << Format("  %-28s %7zu %9.2f %9.2f %9.2f %s; decoded %u of %u, at most %d behind\n",
                     label.c_str(), l.age_ms.n, l.age_ms.median, l.age_ms.p99, l.age_ms.max,
                     met ? "met" : "MISSED", l.decoded, l.sent, l.most_behind);
    }
    os << "\n";

    os << "5. Node cost\n"
       << Format("  CPU, one core = 100%%: quiet line %.2f%% (%.0f s)", r.cpu_idle_percent,
                 r.idle_seconds);
    // Only the label's part before its first comma is printed. Without a comma, find returns npos
    // and substr keeps the whole label.
    for (const DeliveryRun& d : r.delivery)
        if (!d.faults)
            os << Format(", %s %.2f%%", d.label.substr(0, d.label.find(',')).c_str(),
                         d.cpu_percent);
    os << "\n"
       << Format("  resident memory: %ld kB (peak %ld kB); perf_forwarder %ld kB\n", r.node_rss_kb,
                 r.node_hwm_kb, r.forwarder_rss_kb);

    if (!r.recovery_s.empty()) {
        const SampleSummary s = Summarize(r.recovery_s);
        // Judged by the slowest trial and strictly: a worst of exactly the goal counts as missed,
        // unlike the <= used for the other goals.
        const bool met = s.max < RECOVERY_GOAL_S;
        os << "\n6. Recovery, controller back on a new pty -> first frame published (s)\n"
           << Format("  %zu trials: median %.3f, worst %.3f (goal < %.1f: %s)\n", s.n, s.median,
                     s.max, RECOVERY_GOAL_S, met ? "met" : "MISSED")
           << "  motion_sim unplugged for 1-2 s; from the link's creation to the first record\n"
              "  after it, which waits for the simulator's next frame (50 per second).\n";
    }
    if (!r.comeback_init_ms.empty()) {
        const SampleSummary i = Summarize(r.comeback_init_ms);
        const SampleSummary p = Summarize(r.comeback_publish_ms);
        // The init must meet both a median and a worst-case goal, while the first published frame
        // is held to its median only; its p99 and max are printed for information.
        const bool init_met =
            i.median <= COMEBACK_INIT_MEDIAN_GOAL_MS && i.max <= COMEBACK_INIT_WORST_GOAL_MS;
        const bool pub_met = p.median <= COMEBACK_PUBLISH_MEDIAN_GOAL_MS;
        os << "\n6b. Comeback, new link -> (ms)          n    median       p99       max goal\n"
           << Format("  %-28s %7zu %9.2f %9.2f %9.2f median <= %.0f, worst <= %.0f: %s\n",
                     "CMD_SYS_Init on the wire", i.n, i.median, i.p99, i.max,
                     COMEBACK_INIT_MEDIAN_GOAL_MS, COMEBACK_INIT_WORST_GOAL_MS,
                     init_met ? "met" : "MISSED")
           << Format("  %-28s %7zu %9.2f %9.2f %9.2f median <= %.0f: %s\n",
                     "first frame in the record", p.n, p.median, p.p99, p.max,
                     COMEBACK_PUBLISH_MEDIAN_GOAL_MS, pub_met ? "met" : "MISSED")
           << "  the harness as the controller: it hangs up, removes the link, and links a new\n"
              "  pty 0.2-1.2 s later; it sends its first frame as soon as the init is in.\n";
    }

    // The early-signal counts have no condition of their own and are printed only along with
    // start-up samples.
    if (!r.startup_ms.empty()) {
        const SampleSummary s = Summarize(r.startup_ms);
        const bool met = s.median <= STARTUP_GOAL_MS;
        os << "\n7. Start-up, exec -> status says running, its queue up (ms)\n"
           << Format("  %zu starts: median %.1f, p99 %.1f, worst %.1f (goal median <= %.0f: %s)\n",
                     s.n, s.median, s.p99, s.max, STARTUP_GOAL_MS, met ? "met" : "MISSED")
           << Format("  motion signal 2 ms after the exec, binary alone: lived %d of %d\n",
                     r.early_signal_lived, r.early_signal_trials)
           << "  (a launcher that blocks the signals before the exec closes the window)\n";
    }
}

double Mean(const std::vector<double>& samples) {
    double sum = 0;
    for (double v : samples) sum += v;
    return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

void WriteRecorderPerf(std::ostream& os, const RecorderPerf& r) {
    const double off = Mean(r.cpu_off), on = Mean(r.cpu_on);
    // The goal bounds the difference in percentage points, not a ratio: 2.00 off and 2.40 on give
    // +0.40, which meets 0.5. A negative difference, from noise between runs, passes too.
    const bool met = on - off <= RECORDER_CPU_GOAL_PERCENT;
    os << "\n8. Flight recorder, 384 frames/s with 1% noise from motion_sim\n"
       << Format("  node CPU, one core = 100%%: off %.2f%%, on %.2f%%: %+.2f (goal <= +%.1f: %s)\n",
                 off, on, on - off, RECORDER_CPU_GOAL_PERCENT, met ? "met" : "MISSED")
       << Format("  %zu runs of %.0f s each way, in turns; per run off", r.cpu_off.size(),
                 r.seconds);
    // The single runs are listed beside the means so that a reader can weigh the difference
    // against the spread between runs.
    for (double v : r.cpu_off) os << Format(" %.2f", v);
    os << ", on";
    for (double v : r.cpu_on) os << Format(" %.2f", v);
    os << "\n"
       << Format("  staleness (ms) %7s %9s %9s %9s\n", "n", "median", "p99", "max")
       << Format("  %-14s %7zu %9.2f %9.2f %9.2f\n", "off", r.stale_off_ms.n, r.stale_off_ms.median,
                 r.stale_off_ms.p99, r.stale_off_ms.max)
       << Format("  %-14s %7zu %9.2f %9.2f %9.2f\n", "on", r.stale_on_ms.n, r.stale_on_ms.median,
                 r.stale_on_ms.p99, r.stale_on_ms.max)
       << Format("  written per hour: %.1f MB at 50 frames/s, %.1f MB at 384 frames/s\n",
                 r.mb_per_hour_50, r.mb_per_hour_384);
}
