#include "logmodule.h"

#include "MyHeader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <set>
#include <vector>

namespace {

// "_20261216-135936.123456": the shape of a time_filename_str() text.
const char TIME_TEXT_SHAPE[] = "_99999999-999999.999999";
const size_t TIME_TEXT_LEN = sizeof TIME_TEXT_SHAPE - 1;

// "2026-12-16 13:59:36.123456" style local time, down to the given sub-second digits.
std::string FormatTime(long long usec, const char* date_fmt, const char* sub_fmt) {
    time_t sec = static_cast<time_t>(usec / 1000000);
    struct tm parts;
    localtime_r(&sec, &parts);
    char text[64];
    size_t n = strftime(text, sizeof text, date_fmt, &parts);
    snprintf(text + n, sizeof text - n, sub_fmt, static_cast<long>(usec % 1000000));
    return text;
}

long long NowMicroseconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

bool EndsWithTimeText(const std::string& name) {
    if (name.size() < TIME_TEXT_LEN) return false;
    const char* t = name.c_str() + name.size() - TIME_TEXT_LEN;
    for (size_t i = 0; i < TIME_TEXT_LEN; ++i) {
        if (TIME_TEXT_SHAPE[i] == '9' ? (t[i] < '0' || t[i] > '9') : t[i] != TIME_TEXT_SHAPE[i])
            return false;
    }
    return true;
}

bool EndsWithNewline(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() <= 0) return true;
    in.seekg(-1, std::ios::end);
    return in.get() == '\n';
}

bool IsDirectory(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Creates the directories on the way to `dir`. 0, or the errno of the step that failed.
int MakeDirectories(const std::string& dir) {
    int first_error = 0;
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        std::string part = dir.substr(0, pos);
        if (part != "." && part != ".." && mkdir(part.c_str(), DIR_MODE) != 0 && errno != EEXIST &&
            first_error == 0)
            first_error = errno;
        if (pos == std::string::npos) break;
    }
    if (IsDirectory(dir)) return 0;
    return first_error != 0 ? first_error : ENOTDIR;
}

// The files the logs of this process write now, and the cap over them and their older files.
struct LiveFile {
    const void* owner;
    std::string dir;
    std::string stem;  // file name without the time text
    std::string name;  // file name written now
};

struct LogRegistry {
    std::mutex mutex;
    uint64_t cap = 0;
    std::vector<LiveFile> live;
    std::set<std::string> reported_dirs;  // one line per directory that could not be made
};

LogRegistry& Registry() {
    static LogRegistry registry;
    return registry;
}

uint64_t ShareOf(uint64_t cap) {
    return cap / 8;
}

// Removes the oldest closed files of the logs living in `dir` until the closed ones, plus a
// full share for every file still being written, fit the cap. Called with the registry held.
void Prune(LogRegistry& r, const std::string& dir) {
    if (r.cap == 0) return;
    std::set<std::string> stems, open_names;
    for (const LiveFile& f : r.live) {
        if (f.dir != dir) continue;
        stems.insert(f.stem);
        open_names.insert(f.name);
    }
    const uint64_t reserved = ShareOf(r.cap) * open_names.size();
    const uint64_t budget = r.cap > reserved ? r.cap - reserved : 0;

    struct Closed {
        std::string when;  // time text; empty for a file named by its stem alone
        std::string name;
        uint64_t size;
    };
    std::vector<Closed> closed;
    uint64_t total = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (open_names.count(name)) continue;
        std::string stem = name, when;
        if (EndsWithTimeText(name)) {
            stem = name.substr(0, name.size() - TIME_TEXT_LEN);
            when = name.substr(stem.size());
        }
        if (!stems.count(stem)) continue;
        struct stat sb;
        if (lstat((dir + "/" + name).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
        closed.push_back({when, name, static_cast<uint64_t>(sb.st_size)});
        total += static_cast<uint64_t>(sb.st_size);
    }
    closedir(d);
    std::sort(closed.begin(), closed.end(), [](const Closed& a, const Closed& b) {
        return a.when != b.when ? a.when < b.when : a.name < b.name;
    });
    for (const Closed& c : closed) {
        if (total <= budget) break;
        if (unlink((dir + "/" + c.name).c_str()) == 0) total -= c.size;
    }
}

}  // namespace

std::string time_filename_str() {
    // Two logs made in the same microsecond would share one file; the second is moved on.
    static std::mutex mutex;
    static long long last = 0;
    long long now = NowMicroseconds();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (now <= last) now = last + 1;
        last = now;
    }
    return FormatTime(now, "_%Y%m%d-%H%M%S", ".%06ld");
}

void log_SetSizeCap(uint64_t bytes) {
    LogRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.cap = bytes;
}

log_t::log_t(std::string path, std::string title)
    : m_title(std::move(title)),
      m_failed(false),
      m_dir_failed(false),
      m_write_failing(false),
      m_lost(0) {
    const size_t slash = path.rfind('/');
    m_dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    m_stem = EndsWithTimeText(name) ? name.substr(0, name.size() - TIME_TEXT_LEN) : name;
    m_path = path;
    Open();
}

log_t::~log_t() {
    LogRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.erase(std::remove_if(r.live.begin(), r.live.end(),
                                [this](const LiveFile& f) { return f.owner == this; }),
                 r.live.end());
}

void log_t::Open() {
    LogRegistry& r = Registry();
    const std::string name = m_path.substr(m_path.rfind('/') + 1);
    {
        // Room is made before the file exists, so that the files never pass the cap, not even
        // for the moment between a new file and the removal of an old one.
        std::lock_guard<std::mutex> lock(r.mutex);
        bool listed = false;
        for (LiveFile& f : r.live) {
            if (f.owner != this) continue;
            f.name = name;
            listed = true;
        }
        if (!listed) r.live.push_back({this, m_dir, m_stem, name});
        Prune(r, m_dir);
    }
    const int dir_error = MakeDirectories(m_dir);
    errno = 0;
    if (dir_error == 0) m_fs.open(m_path, std::ios::out | std::ios::app);
    const int file_error = errno != 0 ? errno : EIO;

    std::lock_guard<std::mutex> lock(r.mutex);
    m_dir_failed = dir_error != 0;
    if (dir_error != 0) {
        if (r.reported_dirs.insert(m_dir).second)
            std::cerr << "Error-Level-0: Cannot create the log directory " << m_dir << ": "
                      << std::strerror(dir_error) << "; the node runs on without its logs there"
                      << std::endl;
        m_failed = true;
    } else if (!m_fs.is_open()) {
        if (!m_failed)
            std::cerr << "Error-Level-0: Cannot create the log file " << m_path << ": "
                      << std::strerror(file_error) << "; the node runs on without this log"
                      << std::endl;
        m_failed = true;
    } else {
        m_failed = false;
        m_fs << "==== " << m_title << " ====" << std::endl;
    }
}

void log_t::KeepWriting() {
    if (m_dir_failed) return;
    if (m_fs.is_open() && !m_fs.fail()) {
        if (m_write_failing) {
            m_write_failing = false;
            m_fs << FormatTime(NowMicroseconds(), "%Y-%m-%d %H:%M:%S", ".%06ld") << ' '
                 << LogLevelName(WARNING) << ": Log Written Again After Failed Writes: Up to "
                 << m_lost << " Message(s) Lost!" << std::endl;
            std::cerr << "Info-Level-0: The log file " << m_path << " is written again; " << m_lost
                      << " message(s) were lost" << std::endl;
            m_lost = 0;
        }
        return;
    }
    if (!m_fs.is_open() && !m_failed && !m_write_failing) return;
    // A file that could not be made was reported when it was made.
    if (!m_write_failing && !m_failed)
        std::cerr << "Error-Level-0: Cannot write the log file " << m_path
                  << "; its messages are lost until the writes succeed again" << std::endl;
    m_write_failing = true;
    ++m_lost;
    // A stream that failed once refuses every later write; a fresh one tries again.
    m_fs.close();
    m_fs.clear();
    m_fs.open(m_path, std::ios::out | std::ios::app);
    if (!m_fs.is_open()) return;
    m_failed = false;
    // A message cut short left half a line: the next one starts on a line of its own.
    if (!EndsWithNewline(m_path)) m_fs << '\n';
}

std::ofstream& log_t::fs(log_level_t level) {
    KeepWriting();
    uint64_t cap;
    {
        LogRegistry& r = Registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        cap = r.cap;
    }
    // A file is closed a sixteenth short of its share: that room is for the message that
    // makes it reach the mark, so no file ever passes its share.
    if (cap > 0 && m_fs.is_open()) {
        const std::streamoff size = m_fs.tellp();
        const uint64_t share = ShareOf(cap);
        if (size >= 0 && static_cast<uint64_t>(size) >= share - share / 16) {
            m_fs.close();
            {
                std::lock_guard<std::mutex> lock(m_path_mutex);
                m_path = m_dir + "/" + m_stem + time_filename_str();
            }
            Open();
        }
    }
    m_fs << FormatTime(NowMicroseconds(), "%Y-%m-%d %H:%M:%S", ".%06ld") << ' '
         << LogLevelName(level) << ": ";
    return m_fs;
}

bool log_t::WriteAside(log_level_t level, const std::string& text) const {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_path_mutex);
        path = m_path;
    }
    const std::string line = FormatTime(NowMicroseconds(), "%Y-%m-%d %H:%M:%S", ".%06ld") + ' ' +
                             LogLevelName(level) + ": " + text + '\n';
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    return n == static_cast<ssize_t>(line.size());
}

const char* LogLevelName(log_level_t level) {
    switch (level) {
        case ORI:
            return "ORI";
        case INFO:
            return "INFO";
        case WARNING:
            return "WARNING";
        case ERROR:
            return "ERROR";
        case FATAL:
            return "FATAL";
    }
    return "UNKNOWN";
}
