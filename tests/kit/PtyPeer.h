// The controller's end of a pseudo-terminal: tests and harnesses read what the board side
// writes and write status frames for it to receive.
#ifndef PTYPEER_H
#define PTYPEER_H

#include <cstddef>
#include <string>
#include <vector>

struct PtyPeer {
    int master = -1;
    // Held open so that the master never sees a hang-up while the board side is not (yet)
    // open.
    int slave = -1;
    std::string slave_name;

    // A nonblocking master; `raw`: the line discipline passes every byte as it is, as a
    // serial port set up by the node does.
    explicit PtyPeer(bool raw = false);
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ok() const { return master >= 0 && slave >= 0; }
    void CloseMaster();

    // Appends to `out` whatever arrives until it holds `n` bytes or `timeout_ms` passed.
    void ReadInto(std::vector<unsigned char>& out, size_t n, int timeout_ms);
    std::vector<unsigned char> Read(size_t n, int timeout_ms);
    bool Write(const unsigned char* data, size_t len);
};

// Bytes queued for reading on `fd`; -1 when unknown.
int PendingBytes(int fd);

#endif
