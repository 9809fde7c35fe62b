// Bounds the node's per-event report lines on standard output: a flood of signals must not
// fill a journal or a disk that no log cap covers. A token bucket lets a burst through whole
// and then a steady trickle; what it holds back is counted and told in one summary line.
#ifndef REPORTLIMITER_H
#define REPORTLIMITER_H

#include <cstdint>
#include <ostream>

// A burst as long as any the robot's own programs send (a storm of a few hundred motion
// signals is reported whole), then one report a second: about 0.4 MB an hour.
constexpr double REPORT_BURST = 500;
constexpr double REPORT_PER_SECOND = 1;
// While reports are held back, a summary at most this often.
constexpr double REPORT_SUMMARY_EVERY_S = 60;

struct ReportLimiter {
    double burst;
    double per_second;
    double tokens;
    double last;              // time of the last refill, seconds
    uint64_t suppressed;      // held back since the last summary
    double suppressed_since;  // time of the first of them
};

struct ReportDecision {
    bool write;              // write this report
    uint64_t summary_count;  // >0: write a summary of that many held-back reports first
    double summary_span;     // over so many seconds
};

void ReportLimiter_Reset(ReportLimiter& l, double now, double burst = REPORT_BURST,
                         double per_second = REPORT_PER_SECOND);
// One report wants out at `now` (seconds, any monotonic clock). While reports are held back,
// a summary comes with it every REPORT_SUMMARY_EVERY_S.
ReportDecision ReportLimiter_Take(ReportLimiter& l, double now);
// No report wants out (the flow went quiet): a summary is due when reports were held back
// and either the bucket has room again or REPORT_SUMMARY_EVERY_S has passed.
ReportDecision ReportLimiter_Idle(ReportLimiter& l, double now);

// "Suppressed 1234 Report Lines in 60.0 s: More Than 1 a Second After a Burst of 500!"
void WriteReportSummary(std::ostream& os, const ReportDecision& d, const ReportLimiter& l);

#endif
