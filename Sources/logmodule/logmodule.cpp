#include "logmodule.h"

#include "MyHeader.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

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

void MakeParentDirectories(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (dir == "." || dir == "..") continue;
        mkdir(dir.c_str(), DIR_MODE);  // EEXIST is the common case
    }
}

const char* LevelName(log_level_t level) {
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

log_t::log_t(std::string path, std::string title) {
    MakeParentDirectories(path);
    m_fs.open(path, std::ios::out | std::ios::app);
    m_fs << "==== " << title << " ====" << std::endl;
}

log_t::~log_t() {}

std::ofstream& log_t::fs(log_level_t level) {
    m_fs << FormatTime(NowMicroseconds(), "%Y-%m-%d %H:%M:%S", ".%06ld") << ' ' << LevelName(level)
         << ": ";
    return m_fs;
}
