/*
 * Opens a pseudo-terminal pair and moves bytes through its master end. The constructor reports
 * failure only through ok(), so callers check that first. Reads poll against a deadline because
 * the master is nonblocking, and the destructor closes whichever ends are still open.
 */
#include "PtyPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

PtyPeer::PtyPeer(bool raw) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name == nullptr) return;
    slave_name = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || !raw) return;
    termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        if (tcsetattr(slave, TCSANOW, &t) == 0) return;
    }
    // Raw mode was asked for but not obtained; dropping the slave makes ok() false.
    close(slave);
    slave = -1;
}

PtyPeer::~PtyPeer() {
    CloseMaster();
    if (slave >= 0) close(slave);
}

void PtyPeer::CloseMaster() {
    if (master >= 0) close(master);
    // Keeps a later call, or the destructor, from closing a reused descriptor number.
    master = -1;
}

void PtyPeer::ReadInto(std::vector<unsigned char>& out, size_t n, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Bytes already in `out` count towards `n`, and a chunk may carry it past `n`.
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return;
        struct pollfd p = {master, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        unsigned char chunk[256];
        ssize_t got = read(master, chunk, sizeof chunk);
        if (got > 0) out.insert(out.end(), chunk, chunk + got);
    }
}

std::vector<unsigned char> PtyPeer::Read(size_t n, int timeout_ms) {
    std::vector<unsigned char> out;
    ReadInto(out, n, timeout_ms);
    return out;
}

bool PtyPeer::Write(const unsigned char* data, size_t len) {
    // A full queue can take only part of the data; that part stays written although the result is
    // false.
    return write(master, data, len) == static_cast<ssize_t>(len);
}

int PendingBytes(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
