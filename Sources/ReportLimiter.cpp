/*
 * Token bucket that decides whether a report is written and counts the refused ones. Take spends a
 * token or raises the suppressed count; Idle hands out a pending count when no report arrives.
 * Either returns the count through Summary, which zeroes it, so it is handed out once.
 */
#include "ReportLimiter.h"

#include <algorithm>
#include <cstdio>

namespace {

void Refill(ReportLimiter& l, double now) {
    // A clock that steps back adds no tokens and leaves last alone, so no interval is credited
    // twice.
    if (now > l.last) {
        l.tokens = std::min(l.burst, l.tokens + (now - l.last) * l.per_second);
        l.last = now;
    }
}

ReportDecision Summary(ReportLimiter& l, double now) {
    ReportDecision d = {false, l.suppressed, now - l.suppressed_since};
    l.suppressed = 0;
    l.suppressed_since = now;
    return d;
}

}  // namespace

void ReportLimiter_Reset(ReportLimiter& l, double now, double burst, double per_second) {
    l.burst = burst;
    l.per_second = per_second;
    l.tokens = burst;
    l.last = now;
    l.suppressed = 0;
    l.suppressed_since = now;
}

ReportDecision ReportLimiter_Take(ReportLimiter& l, double now) {
    Refill(l, now);
    ReportDecision d = {false, 0, 0};
    const bool room = l.tokens >= 1;
    // During a flood the summary waits for its period, or it would double the trickle.
    if (l.suppressed > 0 && now - l.suppressed_since >= REPORT_SUMMARY_EVERY_S) d = Summary(l, now);
    if (room) {
        l.tokens -= 1;
        d.write = true;
    } else {
        // The span runs from the first refusal, not from the last summary.
        if (l.suppressed == 0) l.suppressed_since = now;
        ++l.suppressed;
    }
    return d;
}

ReportDecision ReportLimiter_Idle(ReportLimiter& l, double now) {
    Refill(l, now);
    // A whole token back ends the wait early; Idle does not spend it.
    if (l.suppressed > 0 && (l.tokens >= 1 || now - l.suppressed_since >= REPORT_SUMMARY_EVERY_S))
        return Summary(l, now);
    return ReportDecision{false, 0, 0};
}

void WriteReportSummary(std::ostream& os, const ReportDecision& d, const ReportLimiter& l) {
    char line[160];
    snprintf(line, sizeof line,
             "Suppressed %llu Report Lines in %.1f s: More Than %g a Second After a Burst of %g!",
             static_cast<unsigned long long>(d.summary_count), d.summary_span, l.per_second,
             l.burst);
    os << line << std::endl;
}
