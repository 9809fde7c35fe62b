/*
 * Starts level0_node and gives the harness its log and command queue. NoOtherNode comes first,
 * since the channel names are shared; StartNode then clears old channels, spawns the node and
 * watches its logs through NodeLog. After that, OpenQueue and Post act as a client.
 */
#include "PerfNode.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace perf {

bool NoOtherNode(std::string& err) {
    std::vector<pid_t> others;
    // `others` keeps the last poll's list, so that the message can name a pid.
    const bool clear =
        WaitUntil([&] { return (others = ProcsNamed("level0_node")).empty(); }, 120, 0.5);
    if (!clear) {
        err = "another level0_node is running (pid " +
              (others.empty() ? std::string("?") : std::to_string(others[0])) +
              "): its channels have the same names; stop it or wait for the tests to end";
    }
    return clear;
}

std::string NodeLog(const std::string& dir, const std::string& prefix) {
    DIR* d = opendir((dir + "/logs").c_str());
    if (d == nullptr) return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        // With several matches the last one readdir returns wins, in no set order.
        if (std::string(e->d_name).rfind(prefix, 0) == 0) found = e->d_name;
    }
    closedir(d);
    return found.empty() ? "" : ReadFile(dir + "/logs/" + found);
}

bool StartNode(const Config& cfg, Proc& node, const std::string& dir, std::string& err,
               const std::vector<std::string>& extra) {
    RemoveNodeChannels();
    std::vector<std::string> args = {cfg.node};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("0");
    if (!Spawn(node, args, dir, false, SIGKILL)) {
        err = "cannot start " + cfg.node;
        return false;
    }
    const bool ready = WaitUntil(
        [&] {
            // A node that dies ends the wait early, which is why Alive is asked again below;
            // otherwise both logs must show their start line.
            return !Alive(node) ||
                   (NodeLog(dir, "COM_UART")
                            .find("Communication thread at level-0 is working...") !=
                        std::string::npos &&
                    NodeLog(dir, "pThread_SendCommand").find("Start to Work!") !=
                        std::string::npos);
        },
        15);
    if (!ready || !Alive(node)) {
        err = "level0_node did not come up; stderr: " + Tail(ReadFile(dir + "/stderr")) +
              "\nlog: " + Tail(NodeLog(dir, "COM_UART"));
        return false;
    }
    return true;
}

mqd_t OpenQueue(const char* name) {
    // Without O_CREAT the queue's owner must make it; until then mq_open fails and is tried again.
    mqd_t mq = static_cast<mqd_t>(-1);
    WaitUntil([&] { return (mq = mq_open(name, O_WRONLY | O_CLOEXEC)) != static_cast<mqd_t>(-1); },
              10);
    return mq;
}

bool Post(mqd_t mq, const MCB_t& cmd) {
    // mq_timedsend takes an absolute realtime deadline; a queue still full after 1 s gives false.
    const timespec deadline = RealtimeIn(1.0);
    return mq_timedsend(mq, reinterpret_cast<const char*>(&cmd), sizeof cmd, 0, &deadline) == 0;
}

}  // namespace perf
