/*
 * Claims and releases the node's port link, and reads and times frames on the harness's
 * pseudo-terminals. FreePort runs before a link is made, ReleasePort when the run is over.
 * TimeFrame ties the rest together: it drains the line, sends, and lets ReadExactly collect the
 * frame and stamp its last byte.
 */
#include "PerfLine.h"

#include "LinkFrames.h"
#include "PerfProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace perf {

bool FreePort(const std::string& port, std::string& err) {
    struct stat st;
    // lstat looks at the link itself, so a dangling one still counts as present; ENOENT means the
    // port is free already.
    if (lstat(port.c_str(), &st) != 0) return errno == ENOENT;
    char buf[4096];
    const ssize_t n = S_ISLNK(st.st_mode) ? readlink(port.c_str(), buf, sizeof buf - 1) : -1;
    const std::string target = n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    struct stat tst;
    // A link to /dev/pts/7 is cleared only once /dev/pts/7 is gone; a regular file leaves `target`
    // empty and is refused.
    if (target.rfind("/dev/pts/", 0) != 0 || stat(target.c_str(), &tst) == 0) {
        err = port + " is in use (not a stale link to a pseudo-terminal)";
        return false;
    }
    return unlink(port.c_str()) == 0;
}

void ReleasePort(const std::string& port, const std::string& target) {
    char buf[4096];
    const ssize_t n = readlink(port.c_str(), buf, sizeof buf - 1);
    if (n < 0) return;
    const std::string now(buf, static_cast<size_t>(n));
    struct stat tst;
    if (now == target || (now.rfind("/dev/pts/", 0) == 0 && stat(now.c_str(), &tst) != 0))
        unlink(port.c_str());
}

// Needs a nonblocking `fd`: the loop ends when read finds nothing, where a blocking one would wait
// for more.
void DrainInput(int fd) {
    unsigned char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

bool ReadExactly(int fd, unsigned char* out, size_t n, double timeout_s, double& t_last) {
    size_t got = 0;
    const double deadline = Now() + timeout_s;
    while (got < n) {
        const ssize_t r = read(fd, out + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            t_last = Now();
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
        const double left = deadline - Now();
        if (left <= 0 || g_interrupted) return false;
        pollfd p{fd, POLLIN, 0};
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout.
        poll(&p, 1, static_cast<int>(left * 1000) + 1);
    }
    return true;
}

bool TimeFrame(const std::function<bool()>& send, int master, const unsigned char* expect,
               bool cmd_only, double& us, std::string& err) {
    // A leftover byte would be taken for the start of the new frame.
    DrainInput(master);
    unsigned char got[CMD_FRAME_LEN];
    double t_last = 0;
    const double t0 = Now();
    if (!send()) {
        err = std::string("sending failed: ") + std::strerror(errno);
        return false;
    }
    if (!ReadExactly(master, got, sizeof got, 2.0, t_last)) {
        err = "no frame on the line within 2 s";
        return false;
    }
    const bool same = cmd_only
                          ? FrameIsValid(got, sizeof got, Frame_Head_ARM2STM) && got[2] == expect[2]
                          : std::memcmp(got, expect, sizeof got) == 0;
    if (!same) {
        err = "the frame on the line is not the one sent";
        return false;
    }
    us = (t_last - t0) * 1e6;
    return true;
}

}  // namespace perf
