/*
 * Writes the serial link's counters as a titled text block and reads the newest finished block
 * back out of a log text. WriteLinkStatistics and LastLinkStatistics share the title and the last
 * label as constants. The labels between them are spelled out on both sides, so any change of
 * wording or spacing has to be made in both or the reader stops counting blocks.
 */
#include "LinkStatistics.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kLinkBlockTitle[] = "UART Communication statistics information: ";
const char kLastLabel[] = "Unknown Frame : ";

// The unsigned number written after `label` within [from, to) of `text`.
bool NumberAfter(const std::string& text, size_t from, size_t to, const char* label,
                 uint32_t& out) {
    const size_t at = text.find(label, from);
    // A label found at or past `to` belongs to a later block and counts as missing here.
    if (at == std::string::npos || at >= to) return false;
    const size_t start = at + std::strlen(label);
    // strtoul would skip blanks and take a sign, so the first character has to be a digit.
    if (start >= text.size() || text[start] < '0' || text[start] > '9') return false;
    out = static_cast<uint32_t>(std::strtoul(text.c_str() + start, nullptr, 10));
    return true;
}

bool DoubleAfter(const std::string& text, size_t from, size_t to, const char* label, double& out) {
    const size_t at = text.find(label, from);
    if (at == std::string::npos || at >= to) return false;
    const char* start = text.c_str() + at + std::strlen(label);
    char* end = nullptr;
    out = std::strtod(start, &end);
    // strtod leaves `end` at the start when it could convert nothing.
    return end != start;
}

}  // namespace

// The count becomes a float before the multiplication, so count * 100 cannot wrap in 32 bits; 50
// of 200 gives 25.
float StatisticsRate(uint32_t count, uint32_t denominator) {
    return static_cast<float>(count) * 100 / static_cast<float>(denominator);
}

void WriteLinkStatistics(std::ostream& os, const LinkCounters& c, double runtime,
                         const char* device) {
    // The empty rate has its own denominator, empty plus total: 25 empty and 75 total frames give
    // 25. No line end follows the last counter, and the reader takes the block only once one is
    // there.
    os << "\n"
       << kLinkBlockTitle << "\n\t Device Name:   "
       << device
       // The count goes through single precision before the double division.
       << "\n\t Frequency(Hz): " << static_cast<float>(c.cnt_TotalFrame) / runtime
       << "\n\t Correct Rate(%%) : " << StatisticsRate(c.cnt_CorrectFrame, c.cnt_TotalFrame)
       << "\n\t Empty Rate(%%): "
       << StatisticsRate(c.cnt_Err_EmptyFrame, c.cnt_Err_EmptyFrame + c.cnt_TotalFrame)
       << "\n\t Broken Rate(%%):" << StatisticsRate(c.cnt_Err_BrokenFrame, c.cnt_TotalFrame)
       << "\n\t Total Runtime(s): " << runtime << "\n\t Total Frame:   " << c.cnt_TotalFrame
       << "\n\t Empty Frame  : " << c.cnt_Err_EmptyFrame
       << "\n\t Broken Frame : " << c.cnt_Err_BrokenFrame
       << "\n\t Correct Frame : " << c.cnt_CorrectFrame << "\n\t " << kLastLabel
       << c.cnt_Err_Unknown;
}

// Returns the number of finished blocks. `last` and `last_text` keep the newest of them and stay
// untouched when there is none.
int LastLinkStatistics(const std::string& log_text, NodeLinkCounts& last, std::string* last_text) {
    int blocks = 0;
    size_t at = log_text.find(kLinkBlockTitle);
    while (at != std::string::npos) {
        size_t next = log_text.find(kLinkBlockTitle, at + 1);
        const size_t end = next == std::string::npos ? log_text.size() : next;
        NodeLinkCounts c{};
        // The last counter ends the block; without its line end the block is still being written.
        const size_t unknown = log_text.find(kLastLabel, at);
        const size_t line_end =
            unknown == std::string::npos ? std::string::npos : log_text.find('\n', unknown);
        // A missing line end is npos, which is never below `end`, so an unfinished block fails
        // here too.
        const bool whole = unknown != std::string::npos && unknown < end && line_end < end;
        if (whole && NumberAfter(log_text, at, end, "Total Frame:   ", c.total) &&
            NumberAfter(log_text, at, end, "Empty Frame  : ", c.empty) &&
            NumberAfter(log_text, at, end, "Broken Frame : ", c.broken) &&
            NumberAfter(log_text, at, end, "Correct Frame : ", c.correct) &&
            NumberAfter(log_text, at, end, kLastLabel, c.unknown) &&
            DoubleAfter(log_text, at, end, "Total Runtime(s): ", c.runtime_s)) {
            ++blocks;
            // Copied only after every field was read, so a damaged block cannot leave half its
            // numbers in `last`.
            last = c;
            if (last_text != nullptr) *last_text = log_text.substr(at, line_end - at);
        }
        at = next;
    }
    return blocks;
}
