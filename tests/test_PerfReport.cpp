// The harness's reading of the node's log and the simulator's output, its percentiles and
// its verdicts: a wrong parse here would publish wrong figures without any error.
#include "PerfReport.h"

#include "LinkStatistics.h"
#include "SimModel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The median and p99 are the samples at rank ceil(p * n) of the sorted list, with no
// interpolation. For 100 values the p99 is rank 99, hence 99 and not the maximum; for 4 it is rank
// ceil(3.96) = 4, the maximum itself. An empty set gives zeros.
TEST(PerfSummary, NearestRankPercentilesOfUnsortedSamples) {
    struct Case {
        std::vector<double> samples;
        SampleSummary want;
    };
    // Filled downwards, so that taking rank 50 without sorting first would give 51 for the median
    // instead of 50.
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);  // 100 .. 1
    const Case cases[] = {
        {{}, {0, 0, 0, 0}},
        {{7}, {1, 7, 7, 7}},
        {{3, 1, 2}, {3, 2, 3, 3}},
        {{5, 1, 4, 2}, {4, 2, 5, 5}},  // rank ceil(0.5 * 4) = 2
        {hundred, {100, 50, 99, 100}},
    };
    for (const Case& c : cases) {
        const SampleSummary s = Summarize(c.samples);
        EXPECT_EQ(s.n, c.want.n);
        EXPECT_EQ(s.median, c.want.median) << c.samples.size();
        EXPECT_EQ(s.p99, c.want.p99) << c.samples.size();
        EXPECT_EQ(s.max, c.want.max) << c.samples.size();
    }
    // The limit itself does not count as above it: of 1, 5, 5.01 and 9 two are over 5.0, so 50%.
    // No samples give 0, not the NaN of 0 / 0.
    EXPECT_DOUBLE_EQ(PercentAbove({1, 5, 5.01, 9}, 5.0), 50.0);
    EXPECT_DOUBLE_EQ(PercentAbove({}, 5.0), 0.0);
}

// The blocks as the node writes them into its log, one time-stamped message each.
std::string LogWith(const std::vector<LinkCounters>& blocks) {
    std::ostringstream log;
    // A heading and an ordinary message come first, so the reader has to pick the blocks out of
    // other text, and a log without blocks is still not empty.
    log << "==== Command Update Module ====\n"
        << "2026-12-16 10:00:00.000001 INFO: Level-0 Init: System(STM 32) Initialized!\n";
    // Each block gets a later runtime, 5.1 s and then 10.2 s, so the runtime read back also tells
    // which block it came from.
    double runtime = 5.1;
    for (const LinkCounters& c : blocks) {
        log << "2026-12-16 10:00:05.000001 WARNING: Received UART Frame Broken!\n";
        log << "2026-12-16 10:00:05.100000 INFO: ";
        WriteLinkStatistics(log, c, runtime, "/dev/ttySAC1");
        // This newline ends the last line of the block; until it is there the reader does not take
        // the block as whole.
        log << "\n";
        runtime += 5.1;
    }
    return log.str();
}

TEST(PerfNodeLog, LastWholeStatisticsBlockIsRead) {
    const LinkCounters first = {240, 760, 2, 0, 242};
    const LinkCounters second = {4294967295u, 1500, 17, 3, 12};  // counters wrap: all 32 bits
    NodeLinkCounts got{};
    EXPECT_EQ(LastLinkStatistics(LogWith({}), got), 0);

    // The return value counts the whole blocks, while got receives the figures of the last one.
    ASSERT_EQ(LastLinkStatistics(LogWith({first, second}), got), 2);
    EXPECT_EQ(got.correct, second.cnt_CorrectFrame);
    EXPECT_EQ(got.empty, second.cnt_Err_EmptyFrame);
    EXPECT_EQ(got.broken, second.cnt_Err_BrokenFrame);
    EXPECT_EQ(got.unknown, second.cnt_Err_Unknown);
    EXPECT_EQ(got.total, second.cnt_TotalFrame);
    EXPECT_DOUBLE_EQ(got.runtime_s, 10.2);

    // A block whose last line is not yet written does not count and is not read.
    std::string text = LogWith({first, second});
    // Takes off just the final newline. got still holds the second block's figures, and the two
    // blocks differ in every counter, so the checks below show that the first block was really
    // read into it.
    text.resize(text.size() - 1);
    ASSERT_EQ(LastLinkStatistics(text, got), 1);
    EXPECT_EQ(got.correct, first.cnt_CorrectFrame);
    EXPECT_EQ(got.broken, first.cnt_Err_BrokenFrame);
}

TEST(PerfSimOutput, SummaryLineIsRead) {
    SimCounters c{};
    c.frames_sent = 9001;
    c.frames_corrupted = 93;
    c.noise_bursts = 88;
    c.cmd_good = 7;
    std::ostringstream out;
    // The start line has numbers of its own, such as burst 8 and seed 7, which must not be taken
    // for the totals in the summary after it.
    out << "motion_sim: /x/ttySAC1 -> /dev/pts/3 (150 Hz, burst 8, seed 7)\n";
    WriteSimSummary(out, c);
    out << "\n";
    SimTotals got{};
    ASSERT_TRUE(ParseSimSummary(out.str(), got));
    EXPECT_EQ(got.frames_sent, 9001u);
    EXPECT_EQ(got.frames_corrupted, 93u);
    EXPECT_EQ(got.noise_bursts, 88u);

    // Output with a start line but no summary yields false, so a caller can tell it from a run
    // whose totals are zero.
    EXPECT_FALSE(ParseSimSummary("motion_sim: /x/ttySAC1 -> /dev/pts/3 (50 Hz)\n", got));
}

// lost is sent less decoded, and lost_beyond_corrupted is lost less corrupted. Without faults
// nothing may be lost; with faults as many frames may be lost as were corrupted. So 3000 sent, 30
// corrupted and 2969 decoded make 31 lost, 1 beyond, and a miss.
TEST(PerfVerdict, DeliveryGoals) {
    struct Case {
        const char* what;
        bool faults;
        uint32_t sent, corrupted, decoded;
        // Signed, because more decoded than sent gives -1, which an unsigned type would turn into
        // a huge loss. That row misses the goal too.
        long lost, beyond;
        bool met;
    };
    const Case cases[] = {
        {"all delivered", false, 3000, 0, 3000, 0, 0, true},
        {"one lost", false, 3000, 0, 2999, 1, 1, false},
        {"only the corrupted lost", true, 3000, 30, 2970, 30, 0, true},
        {"one beyond the corrupted", true, 3000, 30, 2969, 31, 1, false},
        {"more decoded than sent", false, 3000, 0, 3001, -1, -1, false},
    };
    for (const Case& c : cases) {
        DeliveryRun r{};
        r.faults = c.faults;
        r.sim.frames_sent = c.sent;
        r.sim.frames_corrupted = c.corrupted;
        r.node.correct = c.decoded;
        const DeliveryFigures f = EvaluateDelivery(r);
        EXPECT_EQ(f.expected, c.sent) << c.what;
        EXPECT_EQ(f.lost, c.lost) << c.what;
        // The figure beyond the corrupted is compared for runs with faults; in the other rows that
        // column has no effect.
        if (c.faults) {
            EXPECT_EQ(f.lost_beyond_corrupted, c.beyond) << c.what;
        }
        EXPECT_EQ(f.goal_met, c.met) << c.what;
    }
}

TEST(PerfVerdict, QueueLatencyGoalInTheTable) {
    PerfReport r{};
    // The summaries are n, median, p99 and max. The verdict rests on the ratio of the two medians,
    // 60 / 50 = 1.20.
    r.queue_node = {"level0_node", {100, 60.0, 200, 300}};
    r.queue_forwarder = {"perf_forwarder (baseline)", {100, 50.0, 150, 250}};
    std::ostringstream met;
    WritePerfReport(met, r);
    EXPECT_NE(met.str().find("median node / baseline: 1.20 (goal <= 1.5: met)"), std::string::npos)
        << met.str();

    // The signal path: the same median goal, and its p99 against twice the baseline's.
    r.signal_node = {"level0_node", {100, 40.0, 500, 900}};
    // The medians give 40 / 30 = 1.33, within 1.5, but the p99s give 500 / 200 = 2.50, over 2.0.
    // The two goals are judged apart, and one line shows both verdicts.
    r.signal_forwarder = {"perf_forwarder (baseline)", {100, 30.0, 200, 300}};
    std::ostringstream signals;
    WritePerfReport(signals, r);
    EXPECT_NE(signals.str().find("median node / baseline: 1.33 (goal <= 1.5: met); p99: 2.50 "
                                 "(goal <= 2.0: MISSED)"),
              std::string::npos)
        << signals.str();

    // The baseline median is still 50, so the ratio is 80 / 50 = 1.60, and 1.60 / 1.5 is 6.7% too
    // much, printed as 7%. The signal rows stay in the report, but at 1.33 they cannot match the
    // text sought.
    r.queue_node.us.median = 80.0;  // 1.6: 7% over the goal
    std::ostringstream missed;
    WritePerfReport(missed, r);
    EXPECT_NE(missed.str().find("median node / baseline: 1.60 (goal <= 1.5: MISSED by 7%)"),
              std::string::npos)
        << missed.str();
}

TEST(PerfVerdict, LineRateAndRecoveryGoalsInTheTable) {
    PerfReport r{};
    // A row starts with the frame rate, the false heads per second and the frames sent and
    // decoded, then a summary of times; its last number is how many frames the record was behind
    // at most.
    r.line_rate.push_back({384, 0, 3840, 3840, {3840, 0.1, 0.7, 9.5}, 0.2, 0});
    // The worst time, 8.0, is better than the 9.5 that passes above, so the miss comes from the
    // one frame not decoded.
    r.line_rate.push_back({250, 0, 2500, 2499, {2500, 0.1, 0.6, 8.0}, 0.0, 0});
    // Within the times, but two frames behind: the record lags the line.
    r.line_rate.push_back({100, 80, 1000, 1000, {1000, 0.2, 1.0, 2.0}, 0.0, 2});
    r.recovery_s = {0.5, 1.02, 0.2, 0.8};
    // The medians of the two lists are 5 and 7, well under 60; the third trial alone takes the
    // worst over 100.
    r.comeback_init_ms = {3, 5, 120};
    r.comeback_publish_ms = {4, 7, 122};
    std::ostringstream met;
    WritePerfReport(met, r);
    const std::string text = met.str();
    EXPECT_NE(text.find("384 frames/s"), std::string::npos) << text;
    EXPECT_NE(text.find("9.50 met; decoded 3840 of 3840, at most 0 behind\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("8.00 MISSED; decoded 2499 of 2500"), std::string::npos) << text;
    EXPECT_NE(text.find("100/s + 80 false heads"), std::string::npos) << text;
    EXPECT_NE(text.find("2.00 MISSED; decoded 1000 of 1000, at most 2 behind"), std::string::npos)
        << text;
    // A worst comeback over 100 ms misses, whatever the median.
    EXPECT_NE(text.find("CMD_SYS_Init on the wire           3      5.00"), std::string::npos)
        << text;
    EXPECT_NE(text.find("worst <= 100: MISSED"), std::string::npos) << text;
    EXPECT_NE(text.find("median <= 60: met"), std::string::npos) << text;
    // Nearest rank: the median of four is the second smallest.
    EXPECT_NE(text.find("4 trials: median 0.500, worst 1.020 (goal < 1.1: met)"), std::string::npos)
        << text;

    // A fifth trial moves the worst from 1.02 to 1.15, past the limit of 1.1. The goal bears on
    // the worst trial, so one slow recovery is enough to miss it.
    r.recovery_s.push_back(1.15);
    std::ostringstream missed;
    WritePerfReport(missed, r);
    EXPECT_NE(missed.str().find("worst 1.150 (goal < 1.1: MISSED)"), std::string::npos)
        << missed.str();
}

TEST(PerfVerdict, RecorderTableAndItsGoal) {
    RecorderPerf r{};
    r.seconds = 20;
    // The means of the runs are compared: (4.0 + 4.2) / 2 = 4.10 with the recorder off and (4.3 +
    // 4.5) / 2 = 4.40 with it on, a cost of 0.30.
    r.cpu_off = {4.0, 4.2};
    r.cpu_on = {4.3, 4.5};
    r.stale_off_ms = {2000, 2.5, 5.1, 6.0};
    r.stale_on_ms = {2000, 2.6, 5.2, 6.5};
    // Printed with one decimal: 19.96 becomes 20.0 and 152.04 becomes 152.0.
    r.mb_per_hour_50 = 19.96;
    r.mb_per_hour_384 = 152.04;
    std::ostringstream met;
    WriteRecorderPerf(met, r);
    // The section is compared as a whole, so a change to its wording, column widths or order of
    // lines has to be made here as well.
    EXPECT_EQ(met.str(),
              "\n8. Flight recorder, 384 frames/s with 1% noise from motion_sim\n"
              "  node CPU, one core = 100%: off 4.10%, on 4.40%: +0.30 (goal <= +0.5: met)\n"
              "  2 runs of 20 s each way, in turns; per run off 4.00 4.20, on 4.30 4.50\n"
              "  staleness (ms)       n    median       p99       max\n"
              "  off               2000      2.50      5.10      6.00\n"
              "  on                2000      2.60      5.20      6.50\n"
              "  written per hour: 20.0 MB at 50 frames/s, 152.0 MB at 384 frames/s\n");
    // The mean is now 4.65 against 4.10, so +0.55 misses, although the second run at 4.5 would
    // pass on its own.
    r.cpu_on = {4.8, 4.5};
    std::ostringstream over;
    WriteRecorderPerf(over, r);
    EXPECT_NE(over.str().find("+0.55 (goal <= +0.5: MISSED)"), std::string::npos) << over.str();
}

}  // namespace
