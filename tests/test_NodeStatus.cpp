#include "NodeStatus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every field of update n carries n, so a copy mixing two updates shows.
NodeStatus_t Update(uint32_t n) {
    NodeStatus_t st;
    std::memset(&st, 0, sizeof st);
    st.magic = NODE_STATUS_MAGIC;
    st.version = NODE_STATUS_VERSION;
    st.size = sizeof st;
    st.pid = static_cast<int32_t>(n);
    st.link_state = n;
    st.start_realtime_ns = n;
    st.start_monotonic_ns = n;
    st.heartbeat_ns = static_cast<int64_t>(n) << 32 | n;  // both halves of the 64-bit word
    st.last_frame_ns = n;
    st.frames_good = st.frames_broken = st.frames_empty = st.reconnections = n;
    st.cmds_sent_queue = st.cmds_sent_signal = st.cmds_not_sent = n;
    st.last_serial = static_cast<uint16_t>(n);
    st.queue_ready = static_cast<uint16_t>(n);
    st.pose_x_mm = st.pose_y_mm = st.pose_heading_deg = n;
    snprintf(st.port, sizeof st.port, "/dev/tty-%u", n);
    return st;
}

bool Whole(const NodeStatus_t& st, uint32_t& n) {
    n = st.frames_good;
    NodeStatus_t want = Update(n);
    want.seq = st.seq;
    return std::memcmp(&want, &st, sizeof st) == 0 && (st.seq & 1u) == 0;
}

// One writer as fast as it can, readers alongside: every copy a reader gets is one whole
// update, and the readers see the updates advance.
TEST(NodeStatusSeqlock, ReadersOnlyEverGetWholeUpdates) {
    constexpr int READERS = 3;
    constexpr long ENOUGH = 2000;  // copies per reader, so that readers and writer overlap
    NodeStatus_t shared;
    std::memset(&shared, 0, sizeof shared);
    NodeStatus_Store(&shared, Update(0));
    std::atomic<bool> done{false};
    std::atomic<long> copies[READERS] = {};
    std::atomic<uint32_t> last_written{0};
    std::thread writer([&] {
        auto fewest = [&] {
            long m = copies[0].load();
            for (auto& c : copies) m = std::min(m, c.load());
            return m;
        };
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        uint32_t n = 0;
        while (n < 100000) NodeStatus_Store(&shared, Update(++n));
        // A writer that never pauses can starve readers on a busy machine (or under
        // ThreadSanitizer) until none holds a whole copy: from here on it leaves them gaps,
        // still storing while they copy.
        while (fewest() < ENOUGH && std::chrono::steady_clock::now() < give_up) {
            NodeStatus_Store(&shared, Update(++n));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        last_written.store(n);
        done.store(true);
    });
    std::vector<std::thread> readers;
    std::vector<long> torn(READERS, 0), advances(READERS, 0);
    for (int r = 0; r < READERS; ++r) {
        readers.emplace_back([&, r] {
            uint32_t last = 0;
            while (!done.load()) {
                NodeStatus_t copy;
                if (!NodeStatus_Load(&shared, copy)) continue;
                uint32_t n = 0;
                // A mixed copy, or one older than the last (the writer only moves forward).
                if (!Whole(copy, n) || n < last) {
                    ++torn[r];
                    continue;
                }
                copies[r].fetch_add(1);
                if (n > last) ++advances[r];
                last = n;
            }
        });
    }
    writer.join();
    for (std::thread& t : readers) t.join();
    for (int r = 0; r < READERS; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(torn[r], 0);
        EXPECT_GE(copies[r].load(), ENOUGH);
        EXPECT_GT(advances[r], 1);
    }
    NodeStatus_t last;
    ASSERT_TRUE(NodeStatus_Load(&shared, last));
    uint32_t n = 0;
    EXPECT_TRUE(Whole(last, n));
    EXPECT_EQ(n, last_written.load());
    EXPECT_EQ(last.seq, 2u * (n + 1));
}

// A writer that died in the middle of an update leaves the counter odd: the reader gives up
// instead of waiting for ever or taking the half-written copy.
TEST(NodeStatusSeqlock, AWriterStoppedMidUpdateIsNeverTakenForWhole) {
    NodeStatus_t shared = Update(7);
    shared.seq = 13;
    NodeStatus_t copy;
    EXPECT_FALSE(NodeStatus_Load(&shared, copy, 200));
    // The fields fixed at the node's start are still there to name the writer.
    EXPECT_EQ(copy.magic, NODE_STATUS_MAGIC);
    EXPECT_EQ(copy.pid, 7);
}

// Status objects of this test's own names, removed whatever the outcome.
class StatusObject : public ::testing::Test {
protected:
    void SetUp() override {
        m_name = "/test_NodeStatus." + std::to_string(getpid());
        shm_unlink(m_name.c_str());
    }
    void TearDown() override { shm_unlink(m_name.c_str()); }

    // An object of `size` bytes holding `content` (as much of it as fits).
    void Make(size_t size, const void* content, size_t len) {
        const int fd = shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        const size_t n = std::min(len, size);
        ASSERT_EQ(pwrite(fd, content, n, 0), static_cast<ssize_t>(n));
        close(fd);
    }

    std::string m_name;
};

TEST_F(StatusObject, AnObjectOfAnotherLayoutIsRefusedInWords) {
    struct Case {
        const char* what;
        size_t size;
        uint32_t magic, version;
        int rc;
        const char* says;
    };
    const Case cases[] = {
        {"smaller", 100, NODE_STATUS_MAGIC, NODE_STATUS_VERSION, NODE_STATUS_BadLayout,
         "has 100 bytes, expected 248"},
        {"larger", 4096, NODE_STATUS_MAGIC, NODE_STATUS_VERSION, NODE_STATUS_BadLayout,
         "has 4096 bytes, expected 248"},
        {"newer version", 248, NODE_STATUS_MAGIC, 3, NODE_STATUS_BadLayout,
         "has layout version 3 of 248 bytes, this tool reads version 2"},
        {"not ours", 248, 0x12345678, 2, NODE_STATUS_BadLayout, "is not a node status object"},
        {"created, not written", 0, 0, 0, NODE_STATUS_NoObject, "not written yet"},
        {"sized, not written", 248, 0, 0, NODE_STATUS_NoObject, "not written yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeStatus_t st = Update(5);
        st.magic = c.magic;
        st.version = c.version;
        if (c.magic == 0) std::memset(&st, 0, sizeof st);
        Make(c.size, &st, sizeof st);
        NodeStatus_t out;
        std::string err;
        EXPECT_EQ(NodeStatus_Read(m_name.c_str(), out, err), c.rc);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find(m_name), std::string::npos) << err;
        EXPECT_FALSE(NodeIsRunning(m_name.c_str(), out, err));
    }
    shm_unlink(m_name.c_str());
    NodeStatus_t out;
    std::string err;
    EXPECT_EQ(NodeStatus_Read(m_name.c_str(), out, err), NODE_STATUS_NoObject);
    EXPECT_NE(err.find("no status object"), std::string::npos) << err;
}

TEST_F(StatusObject, AWrittenObjectReadsBackWhole) {
    NodeStatus_t* mapped = nullptr;
    ASSERT_EQ(NodeStatus_Create(m_name.c_str(), "/dev/ttySAC1", &mapped), 0);
    NodeStatus_t st;
    std::string err;
    ASSERT_EQ(NodeStatus_Read(m_name.c_str(), st, err), NODE_STATUS_Ok) << err;
    EXPECT_EQ(st.pid, getpid());
    EXPECT_STREQ(st.port, "/dev/ttySAC1");
    EXPECT_STREQ(NodeLinkStateName(st.link_state), "starting");
    EXPECT_EQ(st.seq % 2, 0u);
    munmap(mapped, sizeof(NodeStatus_t));
}

// A reader in another process, on a read-only mapping, sleeps until the writer's store and no
// longer; with no store it sleeps out its timeout and says so.
TEST_F(StatusObject, AReaderSleepsUntilTheNextStore) {
    NodeStatus_t* mapped = nullptr;
    ASSERT_EQ(NodeStatus_Create(m_name.c_str(), "/dev/ttySAC1", &mapped), 0);
    const int fd = shm_open(m_name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* p = mmap(nullptr, sizeof(NodeStatus_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    const NodeStatus_t* reader = static_cast<const NodeStatus_t*>(p);
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };

    const uint32_t seen = NodeStatus_Seq(reader);
    Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(NodeStatus_WaitChange(reader, seen, 150));
    EXPECT_GE(ms_since(t0), 149.0);

    // From before the fork: the store is 200 ms after it however late this process runs on.
    t0 = Clock::now();
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        usleep(200000);
        NodeStatus_Store(mapped, Update(9));
        _exit(0);
    }
    EXPECT_TRUE(NodeStatus_WaitChange(reader, seen, 5000));
    const double waited = ms_since(t0);
    EXPECT_GE(waited, 150.0);   // it slept rather than spun back at once
    EXPECT_LT(waited, 3000.0);  // and woke at the store, well before its timeout
    EXPECT_EQ(NodeStatus_Seq(reader), seen + 2);
    int status = 0;
    waitpid(writer, &status, 0);
    // A count that has already moved returns at once.
    EXPECT_TRUE(NodeStatus_WaitChange(reader, seen, 5000));
    munmap(p, sizeof(NodeStatus_t));
    munmap(mapped, sizeof(NodeStatus_t));
}

// A process that calls itself level0_node, as the node's executable does.
pid_t StartNamedNode() {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, "level0_node");
        for (;;) pause();
    }
    return pid;
}

bool WaitForName(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (IsNodeProcess(pid)) return true;
        usleep(5000);
    }
    return false;
}

TEST(NodeLiveness, RunningNeedsALiveNodeProcessAFreshHeartbeatAndNoStop) {
    const pid_t node = StartNamedNode();
    ASSERT_GT(node, 0);
    ASSERT_TRUE(WaitForName(node));
    EXPECT_FALSE(IsNodeProcess(getpid()));  // alive, but not a node
    EXPECT_FALSE(IsNodeProcess(0));
    EXPECT_FALSE(IsNodeProcess(-1));

    const int64_t now = 100LL * 1000000000LL;
    struct Case {
        const char* what;
        pid_t pid;
        uint32_t link;
        int64_t heartbeat_age_ns;
        bool running;
        const char* says;
    };
    const Case cases[] = {
        {"fresh", node, LINK_Up, 10000000, true, ""},
        {"port lost is still running", node, LINK_PortLost, 10000000, true, ""},
        {"just under a second", node, LINK_Silent, 999000000, true, ""},
        {"a second", node, LINK_Up, 1000000000, false, "heartbeat is 1.0 s old"},
        {"stuck", node, LINK_Up, 3200000000LL, false, "heartbeat is 3.2 s old"},
        {"stopped", node, LINK_Stopped, 10000000, false, "has stopped"},
        {"not a node", getpid(), LINK_Up, 10000000, false, "is gone"},
        {"queue not up yet", node, LINK_Starting, 10000000, false, "is starting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeStatus_t st = Update(1);
        st.pid = c.pid;
        st.link_state = c.link;
        st.heartbeat_ns = now - c.heartbeat_age_ns;
        st.queue_ready = c.link == LINK_Starting ? 0 : 1;
        std::string why;
        EXPECT_EQ(NodeStatus_IsRunning(st, now, why), c.running);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.empty(), c.running) << why;
    }

    // Killed: dead at once, before its parent reaps it, and after.
    NodeStatus_t st = Update(1);
    st.pid = node;
    st.link_state = LINK_Up;
    st.heartbeat_ns = now;
    std::string why;
    ASSERT_EQ(kill(node, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(node), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(NodeStatus_IsRunning(st, now, why));
    EXPECT_NE(why.find("pid " + std::to_string(node) + " is gone"), std::string::npos) << why;
    ASSERT_EQ(waitpid(node, nullptr, 0), node);
    EXPECT_FALSE(NodeStatus_IsRunning(st, now, why));
    EXPECT_NE(why.find("is gone"), std::string::npos) << why;
}

}  // namespace
