// Run logs of the node: one file per log_t, one time-stamped line per message.
#ifndef LOGMODULE_H
#define LOGMODULE_H

#include <fstream>
#include <string>

enum log_level_t { ORI = 0, INFO = 1, WARNING = 2, ERROR = 3, FATAL = 4 };

// Names the current moment for a log file: texts sort by time and two calls in one run
// never return the same text.
std::string time_filename_str();

class log_t {
public:
    // Creates the file's directory when missing and writes `title` at the top.
    log_t(std::string path, std::string title);
    ~log_t();

    log_t(const log_t&) = delete;
    log_t& operator=(const log_t&) = delete;

    // Starts one message: time stamp and level name are written, the caller adds the
    // text and std::endl, which flushes it so a killed process loses no line.
    std::ofstream& fs(log_level_t level);

private:
    std::ofstream m_fs;
};

#endif
