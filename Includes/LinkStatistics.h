// The node's link statistics block: the counters of its main loop, the text it logs every
// LINK_STATISTICS_PERIOD_S, and the reading of that text back out of a log, so that the
// writer and every reader (the perf report, the demo) agree on one format.
#ifndef LINKSTATISTICS_H
#define LINKSTATISTICS_H

#include <cstdint>
#include <ostream>
#include <string>

// The main loop writes its statistics block this often.
constexpr double LINK_STATISTICS_PERIOD_S = 5.0;

struct LinkCounters {
    uint32_t cnt_CorrectFrame;
    // Heartbeats that passed with no byte from the line: the loop waits on the port, so a
    // silent line is the only thing that counts here.
    uint32_t cnt_Err_EmptyFrame;
    uint32_t cnt_Err_BrokenFrame;
    uint32_t cnt_Err_Unknown;
    uint32_t cnt_TotalFrame;  // correct + broken; empty heartbeats are no frames
};

// A share in percent, in single precision as the readers of these logs know it; 0/0 is
// written as the stream writes a NaN.
float StatisticsRate(uint32_t count, uint32_t denominator);

// The statistics block, without the final end of line; `device` is the port the node opened.
void WriteLinkStatistics(std::ostream& os, const LinkCounters& c, double runtime,
                         const char* device);

// Counters of one link statistics block as read back from a log.
struct NodeLinkCounts {
    uint32_t total;
    uint32_t empty;
    uint32_t broken;
    uint32_t correct;
    uint32_t unknown;
    double runtime_s;  // since the loop started
};

// Number of whole link statistics blocks in a node log text; `last` gets the counters of the
// last one (unchanged when there is none), `last_text` its text without the log line's prefix.
int LastLinkStatistics(const std::string& log_text, NodeLinkCounts& last,
                       std::string* last_text = nullptr);

#endif
