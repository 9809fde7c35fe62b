// The bound on the node's report lines: a burst passes whole, then a trickle, and every line
// held back is counted in exactly one summary.
#include "ReportLimiter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Tally {
    uint64_t written = 0;
    uint64_t summed = 0;
    int summaries = 0;
};

void Count(Tally& t, const ReportDecision& d) {
    if (d.write) ++t.written;
    if (d.summary_count > 0) {
        t.summed += d.summary_count;
        ++t.summaries;
    }
}

TEST(ReportLimiter, BurstPassesWholeThenOneASecond) {
    ReportLimiter l;
    ReportLimiter_Reset(l, 100.0, 10, 1);
    Tally t;
    // 50 reports in the same instant: the burst of 10 passes, 40 are held back.
    for (int i = 0; i < 50; ++i) Count(t, ReportLimiter_Take(l, 100.0));
    EXPECT_EQ(t.written, 10u);
    EXPECT_EQ(t.summaries, 0);
    // Half a second later still no room; a second later one report, and no summary yet: in a
    // flood it would double the trickle.
    Count(t, ReportLimiter_Take(l, 100.5));
    EXPECT_EQ(t.written, 10u);
    const ReportDecision d = ReportLimiter_Take(l, 101.0);
    EXPECT_TRUE(d.write);
    EXPECT_EQ(d.summary_count, 0u);
    // Once the flow is quiet and there is room, the 41 held back are told.
    const ReportDecision quiet = ReportLimiter_Idle(l, 102.0);
    EXPECT_FALSE(quiet.write);
    EXPECT_EQ(quiet.summary_count, 41u);
    EXPECT_DOUBLE_EQ(quiet.summary_span, 2.0);
}

// A flood without end: per hour at most the burst plus one a second, and a summary at least
// every REPORT_SUMMARY_EVERY_S; every report is either written or summed.
TEST(ReportLimiter, EndlessFloodIsBoundedAndFullyCounted) {
    ReportLimiter l;
    ReportLimiter_Reset(l, 0.0);
    Tally t;
    const int per_second = 1000;
    uint64_t offered = 0;
    double last_summary = 0;
    double longest_gap = 0;
    for (int ms = 0; ms < 3600 * 1000; ms += 1000 / per_second) {
        const double now = ms / 1000.0;
        const ReportDecision d = ReportLimiter_Take(l, now);
        ++offered;
        Count(t, d);
        if (d.summary_count > 0) {
            longest_gap = std::max(longest_gap, now - last_summary);
            last_summary = now;
        }
    }
    const ReportDecision rest = ReportLimiter_Idle(l, 3600.0 + REPORT_SUMMARY_EVERY_S);
    Count(t, rest);
    EXPECT_EQ(t.written + t.summed, offered);
    EXPECT_LE(t.written, static_cast<uint64_t>(REPORT_BURST + 3600 * REPORT_PER_SECOND) + 1);
    EXPECT_GE(t.written, static_cast<uint64_t>(REPORT_BURST + 3600 * REPORT_PER_SECOND) - 1);
    EXPECT_LE(longest_gap, REPORT_SUMMARY_EVERY_S + 1.0);
    // One a period, not one per report let through.
    EXPECT_GE(t.summaries, 3600 / static_cast<int>(REPORT_SUMMARY_EVERY_S) - 1);
    EXPECT_LE(t.summaries, 3600 / static_cast<int>(REPORT_SUMMARY_EVERY_S) + 2);
}

TEST(ReportLimiter, QuietFlowGivesTheSummaryOnceRoomReturns) {
    ReportLimiter l;
    ReportLimiter_Reset(l, 0.0, 2, 1);
    for (int i = 0; i < 5; ++i) ReportLimiter_Take(l, 0.0);
    EXPECT_EQ(ReportLimiter_Idle(l, 0.5).summary_count, 0u) << "no room yet";
    const ReportDecision d = ReportLimiter_Idle(l, 1.0);
    EXPECT_EQ(d.summary_count, 3u);
    EXPECT_FALSE(d.write);
    EXPECT_EQ(ReportLimiter_Idle(l, 2.0).summary_count, 0u) << "told once";
    // Nothing held back: every report passes and no summary comes.
    for (int i = 0; i < 2; ++i) {
        const ReportDecision r = ReportLimiter_Take(l, 10.0 + i);
        EXPECT_TRUE(r.write);
        EXPECT_EQ(r.summary_count, 0u);
    }
}

TEST(ReportLimiter, SummaryText) {
    ReportLimiter l;
    ReportLimiter_Reset(l, 0.0);
    std::ostringstream os;
    WriteReportSummary(os, ReportDecision{false, 1234, 60.04}, l);
    EXPECT_EQ(os.str(),
              "Suppressed 1234 Report Lines in 60.0 s: More Than 1 a Second After a Burst of "
              "500!\n");
}

}  // namespace
