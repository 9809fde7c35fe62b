// The controller's end of a pseudo-terminal: tests read what the board side writes and
// write status frames for it to receive.
#ifndef PTYPEER_H
#define PTYPEER_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

struct PtyPeer {
    int master = -1;
    // Held open by the test so that the master never sees a hang-up while the board side
    // is not (yet) open.
    int slave = -1;
    std::string slave_name;

    PtyPeer() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char* name = ptsname(master);
        if (name == nullptr) return;
        slave_name = name;
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyPeer() {
        CloseMaster();
        if (slave >= 0) close(slave);
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ok() const { return master >= 0 && slave >= 0; }

    void CloseMaster() {
        if (master >= 0) close(master);
        master = -1;
    }

    // Appends to `out` whatever arrives until it holds `n` bytes or `timeout_ms` passed.
    void ReadInto(std::vector<unsigned char>& out, size_t n, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return;
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            unsigned char chunk[256];
            ssize_t got = read(master, chunk, sizeof chunk);
            if (got > 0) out.insert(out.end(), chunk, chunk + got);
        }
    }

    std::vector<unsigned char> Read(size_t n, int timeout_ms) {
        std::vector<unsigned char> out;
        ReadInto(out, n, timeout_ms);
        return out;
    }

    bool Write(const unsigned char* data, size_t len) {
        return write(master, data, len) == static_cast<ssize_t>(len);
    }
};

#endif
