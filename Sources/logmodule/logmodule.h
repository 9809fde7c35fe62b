// Run logs of the node: one file per log_t, one time-stamped line per message.
#ifndef LOGMODULE_H
#define LOGMODULE_H

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

enum log_level_t { ORI = 0, INFO = 1, WARNING = 2, ERROR = 3, FATAL = 4 };

// The level as a log line names it: "INFO", "WARNING", ...
const char* LogLevelName(log_level_t level);

// Names the current moment for a log file: texts sort by time and two calls in one run
// never return the same text.
std::string time_filename_str();

// Caps the bytes of the log files of this process, counted together with the files that
// earlier runs left in the same directories under the same names (a name ending in a
// time_filename_str() text). A file is closed at an eighth of the cap and the log goes on in
// a new one named with the current time; the oldest closed files are removed so that all of
// them together stay under the cap. Other files are never touched. 0 (the default): no cap.
// Set it before the first log_t is made.
void log_SetSizeCap(uint64_t bytes);

class log_t {
public:
    // Creates the file's directory when missing and writes `title` at the top. When the
    // directory or the file cannot be created, one line on standard error says which and why,
    // and the log's messages go nowhere.
    log_t(std::string path, std::string title);
    ~log_t();

    log_t(const log_t&) = delete;
    log_t& operator=(const log_t&) = delete;

    // Starts one message: time stamp and level name are written, the caller adds the
    // text and std::endl, which flushes it so a killed process loses no line. A message whose
    // write failed (a full disk) is noticed here, at the next one: one line on standard error
    // when writes begin to fail, the file opened again for every later message until one
    // gets through, and then a line in the log with the count of messages lost.
    std::ofstream& fs(log_level_t level);

    // One whole message from a thread other than the log's own, for when that one may be stuck
    // inside a write: appended through a descriptor of its own that never waits. False when it
    // could not be written whole.
    bool WriteAside(log_level_t level, const std::string& text) const;

private:
    void Open();
    void KeepWriting();

    std::ofstream m_fs;
    std::string m_path;  // the file written now; changed under m_path_mutex
    mutable std::mutex m_path_mutex;
    std::string m_dir;     // its directory
    std::string m_stem;    // its name without the time text: later files are stem + time text
    std::string m_title;   // repeated at the top of every file
    bool m_failed;         // the last open failed and was reported
    bool m_dir_failed;     // the directory could not be made: the log writes nowhere
    bool m_write_failing;  // writes fail; reported once
    uint64_t m_lost;       // messages lost since writes began to fail
};

#endif
