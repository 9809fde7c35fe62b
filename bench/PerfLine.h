// The serial line as the harness sees it: the node's port link, pseudo-terminals the harness
// holds itself, and reading and timing the frames on them.
#ifndef PERFLINE_H
#define PERFLINE_H

#include <cstddef>
#include <functional>
#include <string>

namespace perf {

// Clears the port for a new link. It may be taken when it is missing or a link into /dev/pts
// that leads nowhere (left by a killed simulator); anything else belongs to someone else.
bool FreePort(const std::string& port, std::string& err);
// Removes the port link if it points at `target`, or leads nowhere.
void ReleasePort(const std::string& port, const std::string& target);

void DrainInput(int fd);
// Reads exactly `n` bytes from the nonblocking `fd`; `t_last` is the time the last one was in.
bool ReadExactly(int fd, unsigned char* out, size_t n, double timeout_s, double& t_last);

// Sends `send` and times it to the last byte of the frame on `master`, which must be `expect`
// (or, with `cmd_only`, a valid command frame with that motion code).
bool TimeFrame(const std::function<bool()>& send, int master, const unsigned char* expect,
               bool cmd_only, double& us, std::string& err);

}  // namespace perf

#endif
