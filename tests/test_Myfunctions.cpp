#include "Myfunctions.h"

#include "ScratchTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(CreateDir, CreatesTheMissingLastComponentWithDirMode) {
    ScratchDir scratch;
    const std::string fresh = scratch / "fresh";
    const mode_t old = umask(0);
    const bool made = CreateDir(fresh.c_str());
    umask(old);
    EXPECT_TRUE(made);
    EXPECT_TRUE(IsDirectory(fresh));
    EXPECT_EQ(ModeOf(fresh), 0755u);
}

TEST(CreateDir, AnExistingDirectoryIsLeftAsItIs) {
    ScratchDir scratch;
    const std::string dir = scratch / "dir";
    mkdir(dir.c_str(), 0700);
    WriteFile(dir + "/keep", "k");
    symlink(dir.c_str(), (scratch / "link").c_str());

    EXPECT_TRUE(CreateDir(dir.c_str()));
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ReadFile(dir + "/keep"), "k");
    // A link to a directory counts as a directory.
    EXPECT_TRUE(CreateDir((scratch / "link").c_str()));
}

TEST(CreateDir, FailsWithTheErrnoOfTheCauseAndCreatesNothing) {
    ScratchDir scratch;
    WriteFile(scratch / "file", "f");
    const struct {
        std::string path;
        int err;
    } cases[] = {
        {scratch / "file", EEXIST},         // exists and is not a directory
        {scratch / "no/such", ENOENT},      // parents are not created
        {scratch / "file/below", ENOTDIR},  // stat fails otherwise than ENOENT: no mkdir
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_FALSE(CreateDir(c.path.c_str())) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
    EXPECT_FALSE(Exists(scratch / "no"));
    EXPECT_EQ(ReadFile(scratch / "file"), "f");
}

TEST(IsDir, FollowsLinksAndAnswersZeroForAnythingElse) {
    ScratchDir scratch;
    mkdir((scratch / "dir").c_str(), 0755);
    WriteFile(scratch / "file", "f");
    symlink((scratch / "dir").c_str(), (scratch / "to_dir").c_str());
    symlink((scratch / "file").c_str(), (scratch / "to_file").c_str());
    symlink((scratch / "gone").c_str(), (scratch / "dangling").c_str());
    const struct {
        const char* name;
        int want;
    } cases[] = {{"dir", 1},     {"file", 0},     {"to_dir", 1},
                 {"to_file", 0}, {"dangling", 0}, {"missing", 0}};
    for (const auto& c : cases) EXPECT_EQ(is_dir((scratch / c.name).c_str()), c.want) << c.name;
}

// A socket's file type (0140000) shares the directory bit 040000; testing that bit alone would
// call it a directory, and a tree holding one could never be deleted.
TEST(IsDir, ASocketOrFifoIsNoDirectory) {
    ScratchDir scratch;
    const std::string tree = scratch / "tree";
    mkdir(tree.c_str(), 0755);
    const std::string sock = tree + "/sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0644), 0);

    for (const char* name : {"sock", "fifo"}) {
        const std::string path = tree + "/" + name;
        EXPECT_EQ(is_dir(path.c_str()), 0) << name;
        errno = 0;
        EXPECT_FALSE(CreateDir(path.c_str())) << name;
        EXPECT_EQ(errno, EEXIST) << name;
    }
    EXPECT_FALSE(DeleteDir(tree.c_str()));
    EXPECT_FALSE(Exists(tree));
}

TEST(DeleteDir, RemovesATreeWholeAndReportsFalse) {
    ScratchDir scratch;
    const std::string empty = scratch / "empty";
    mkdir(empty.c_str(), 0755);
    EXPECT_FALSE(DeleteDir(empty.c_str()));
    EXPECT_FALSE(Exists(empty));

    const std::string tree = scratch / "tree";
    mkdir(tree.c_str(), 0755);
    MakeTree(tree);
    EXPECT_FALSE(DeleteDir(tree.c_str()));
    EXPECT_FALSE(Exists(tree));
}

TEST(DeleteDir, ANonDirectoryOrMissingPathFailsAndNothingIsRemoved) {
    ScratchDir scratch;
    WriteFile(scratch / "file", "f");
    EXPECT_TRUE(DeleteDir((scratch / "file").c_str()));
    EXPECT_EQ(ReadFile(scratch / "file"), "f");
    EXPECT_TRUE(DeleteDir((scratch / "missing").c_str()));
}

TEST(DeleteDir, LinksAreRemovedAsLinksAndNeverEntered) {
    ScratchDir scratch;
    const std::string outside = scratch / "outside";
    mkdir(outside.c_str(), 0755);
    MakeTree(outside);
    WriteFile(scratch / "outside_file", "o");

    const std::string tree = scratch / "tree";
    mkdir(tree.c_str(), 0755);
    MakeTree(tree);
    symlink(outside.c_str(), (tree + "/to_dir").c_str());
    symlink(outside.c_str(), (tree + "/a/b/to_dir").c_str());
    symlink((scratch / "outside_file").c_str(), (tree + "/to_file").c_str());
    symlink((scratch / "gone").c_str(), (tree + "/dangling").c_str());

    EXPECT_FALSE(DeleteDir(tree.c_str()));
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(ReadFile(outside + "/a/b/two"), "2");
    EXPECT_EQ(ReadFile(outside + "/top.txt"), "top");
    EXPECT_TRUE(IsDirectory(outside + "/empty"));
    EXPECT_EQ(ReadFile(scratch / "outside_file"), "o");

    // The top path itself: the link goes, its target stays whole.
    const std::string link = scratch / "link";
    symlink(outside.c_str(), link.c_str());
    EXPECT_FALSE(DeleteDir(link.c_str()));
    EXPECT_FALSE(Exists(link));
    EXPECT_EQ(ReadFile(outside + "/a/one"), "1");
    // Also when trailing slashes would have the system resolve it.
    symlink(outside.c_str(), link.c_str());
    EXPECT_FALSE(DeleteDir((link + "//").c_str()));
    EXPECT_FALSE(Exists(link));
    EXPECT_EQ(ReadFile(outside + "/a/one"), "1");
}

// Only a check of paths: whatever it answers, nothing is removed.
TEST(DeleteDirGuard, RefusesTheRootAndPathsEndingInDotOrDotDot) {
    ScratchDir scratch;
    const std::string cwd = scratch / "a/b/";
    MakeGuardTree(scratch.path(), scratch / "target");
    symlink("/", (scratch / "to_root").c_str());
    for (const RefusedPath& c : RefusedAtRoot()) {
        EXPECT_EQ(DeleteDirRefusal(c.path), c.err) << c.path;
    }
    EXPECT_EQ(DeleteDirRefusal("///"), EBUSY);
    for (const RefusedPath& c : RefusedBelowCwd()) {
        EXPECT_EQ(DeleteDirRefusal(c.path), c.err) << c.path;
        EXPECT_EQ(DeleteDirRefusal((cwd + c.path).c_str()), c.err) << cwd + c.path;
    }
    // Links are removed as links, also one to the root; dots inside names are names.
    for (const std::string& path :
         {cwd + "L", cwd + "L/", scratch / "to_root", scratch / "to_root/", cwd + "a",
          scratch / "...", scratch / ".hidden", scratch / "missing"}) {
        EXPECT_EQ(DeleteDirRefusal(path.c_str()), 0) << path;
    }
}

// In a child whose root is a scratch tree: a missing guard would empty that tree only.
TEST(DeleteDirGuard, RefusedPathsFailWithNothingRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root; the check of paths runs without";
    ScratchDir scratch;
    const std::string root = scratch / "root";
    mkdir(root.c_str(), 0755);
    MakeGuardTree(root, "/target");
    const std::vector<std::string> before = Listing(root);
    std::vector<RefusedPath> cases = RefusedAtRoot();
    cases.insert(cases.end(), RefusedBelowCwd().begin(), RefusedBelowCwd().end());

    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(results[0]);
        if (chroot(root.c_str()) != 0 || chdir("/a/b") != 0) _exit(100);
        for (const RefusedPath& c : cases) {
            errno = 0;
            const int outcome[2] = {DeleteDir(c.path) ? 1 : 0, errno};
            if (write(results[1], outcome, sizeof outcome) != sizeof outcome) _exit(101);
        }
        _exit(0);
    }
    close(results[1]);
    for (const RefusedPath& c : cases) {
        int outcome[2] = {-1, -1};
        ASSERT_EQ(read(results[0], outcome, sizeof outcome), ssize_t{sizeof outcome}) << c.path;
        EXPECT_EQ(outcome[0], 1) << c.path << " must be reported as failed";
        EXPECT_EQ(outcome[1], c.err) << c.path;
    }
    close(results[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Listing(root), before);
}

TEST(DeleteDir, PathsBeyondPathMaxAreRemovedWhole) {
    ScratchDir scratch;
    const std::string deep = scratch / "deep";
    mkdir(deep.c_str(), 0755);
    // 60 levels of 80 characters: far beyond 255 and beyond PATH_MAX.
    ASSERT_GT(MakeDeepChain(deep, 60, 80), size_t{PATH_MAX});
    EXPECT_FALSE(DeleteDir(deep.c_str()));
    EXPECT_FALSE(Exists(deep));
}

// depth levels named d below root, each with a file; every 100th also holds a directory with
// a file beside the next level, so that the walk has more to do at a level it came back to.
bool MakeDeepTree(const std::string& root, int depth) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        close(openat(fd, "f", O_WRONLY | O_CREAT, 0644));
        if (i % 100 == 50) {
            mkdirat(fd, "side", 0755);
            const int side = openat(fd, "side", O_RDONLY | O_DIRECTORY);
            close(openat(side, "g", O_WRONLY | O_CREAT, 0644));
            close(side);
        }
        mkdirat(fd, "d", 0755);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    close(fd);
    return true;
}

TEST(DeleteDir, TreesDeeperThanTheDescriptorLimitAreRemovedWhole) {
    constexpr rlim_t kLimit = 256;
    constexpr int kDepth = 1500;
    const struct {
        const char* what;
        int spare;  // descriptors left free below the limit, -1: all that the test leaves
    } cases[] = {{"under a limit of 256", -1}, {"with 3 descriptors left", 3}};
    for (const auto& c : cases) {
        ScratchDir scratch;
        const std::string deep = scratch / "deep";
        mkdir(deep.c_str(), 0755);
        ASSERT_TRUE(MakeDeepTree(deep, kDepth));

        const pid_t pid = fork();
        if (pid == 0) {
            const rlimit limit{kLimit, kLimit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(200);
            if (c.spare >= 0) {
                std::vector<int> taken;
                for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
                for (int i = 0; i < c.spare; ++i) close(taken[taken.size() - 1 - i]);
            }
            _exit(DeleteDir(deep.c_str()) ? (errno != 0 ? errno : 199) : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": " << std::strerror(WEXITSTATUS(status));
        EXPECT_FALSE(Exists(deep)) << c.what;
    }
}

// Runs fn in a child whose working directory is dir; as root the child drops to nobody, since
// root could remove anything. Working from dir, nobody needs no access to the directories
// above it. Returns the child's exit status, or -1 when the privileges could not be dropped.
template <typename Fn>
int RunUnprivileged(const std::string& dir, Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(101);
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(100);
        }
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
    return WEXITSTATUS(status);
}

TEST(DeleteDir, AnEntryThatCannotBeRemovedStopsTheDeletion) {
    ScratchDir scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string tree = scratch / "tree";
    mkdir(tree.c_str(), 0755);
    const std::string locked = tree + "/locked";
    mkdir(locked.c_str(), 0755);
    WriteFile(locked + "/kept", "k");
    chmod(locked.c_str(), 0555);
    if (geteuid() == 0) {
        for (const std::string& p : {tree, locked, locked + "/kept"}) {
            ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0) << p;
        }
    }

    const int status =
        RunUnprivileged(scratch.path(), [] { return DeleteDir("tree") ? errno : 0; });
    if (status < 0) GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_EQ(status, EACCES) << "DeleteDir must report the failure";
    EXPECT_EQ(ReadFile(locked + "/kept"), "k");
    EXPECT_TRUE(IsDirectory(tree));
    chmod(locked.c_str(), 0755);
}

// A bind mount of a directory (same file system), a tmpfs (another one) and a file bind mount,
// beside directories to remove: once near the top, once below the levels whose streams stay
// open, where the walk lists a level again from its start after each subdirectory.
TEST(DeleteDir, OtherMountsAreNeitherEnteredNorRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace here";
    const struct {
        const char* what;
        int depth;
    } cases[] = {{"near the top", 0}, {"below the levels kept open", 24}};
    for (const auto& c : cases) {
        ScratchDir scratch;
        Mounts mounts;
        const std::string outside = scratch / "outside";
        mkdir(outside.c_str(), 0755);
        MakeTree(outside);
        WriteFile(scratch / "source", "kept");
        const std::string tree = scratch / "tree";
        mkdir(tree.c_str(), 0755);
        MakeTree(tree);
        std::string at = tree;
        std::vector<std::string> leading;  // Listing's lines of the directories above the mounts
        for (int i = 0; i < c.depth; ++i) {
            at += "/d";
            mkdir(at.c_str(), 0755);
            leading.push_back(at.substr(tree.size()) + " dir");
        }
        for (int i = 0; i < 6; ++i) {
            const std::string sibling = at + "/s" + std::to_string(i);
            mkdir(sibling.c_str(), 0755);
            WriteFile(sibling + "/f", "s");
        }
        for (const char* name : {"/bind", "/tmpfs"}) mkdir((at + name).c_str(), 0755);
        WriteFile(at + "/file", "");
        ASSERT_TRUE(mounts.Bind(outside, at + "/bind")) << std::strerror(errno);
        ASSERT_TRUE(mounts.Tmpfs(at + "/tmpfs")) << std::strerror(errno);
        MakeTree(at + "/tmpfs");
        ASSERT_TRUE(mounts.Bind(scratch / "source", at + "/file")) << std::strerror(errno);
        const std::vector<std::string> before = Listing(tree);

        std::vector<std::string> reported;
        errno = 0;
        EXPECT_TRUE(DeleteDir(tree.c_str(), reported)) << c.what;
        EXPECT_EQ(errno, ENOTEMPTY) << c.what;
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(reported, (std::vector<std::string>{at + "/bind", at + "/file", at + "/tmpfs"}))
            << c.what;

        // Left: each mount with all it holds, and the directories that lead to them.
        const std::string rel = at.substr(tree.size());
        std::vector<std::string> expected;
        for (const std::string& line : before) {
            const bool inside = line.rfind(rel + "/bind", 0) == 0 ||
                                line.rfind(rel + "/tmpfs", 0) == 0 ||
                                line.rfind(rel + "/file", 0) == 0;
            if (inside || std::find(leading.begin(), leading.end(), line) != leading.end()) {
                expected.push_back(line);
            }
        }
        EXPECT_EQ(Listing(tree), expected) << c.what;
        EXPECT_EQ(ReadFile(outside + "/a/b/two"), "2") << c.what;
    }
}

// While the deletion runs, another thread keeps swapping a large subdirectory for a link to
// a directory outside the tree that holds entries of the same names; a walk that resolved
// paths again would delete them through the link. Runs alternate two attacks: moving the
// directory aside and leaving a link in its place for a while, and an atomic exchange
// (RENAME_EXCHANGE, where the file system has it) that flips the name between directory and
// link at any instant.
TEST(DeleteDirRace, ASubdirectorySwappedForALinkNeverLeadsOutside) {
    constexpr int kRuns = 20;
    constexpr int kFiles = 400;
    ScratchDir scratch;
    const std::string outside = scratch / "outside";
    mkdir(outside.c_str(), 0755);
    for (int i = 0; i < kFiles; ++i) WriteFile(outside + "/f" + std::to_string(i), "o");
    MakeTree(outside);

    for (int run = 0; run < kRuns; ++run) {
        const std::string tree = scratch / ("tree" + std::to_string(run));
        const std::string sub = tree + "/sub";
        const std::string link = tree + "/link";
        const std::string hold = tree + "/hold";
        mkdir(tree.c_str(), 0755);
        mkdir(sub.c_str(), 0755);
        for (int i = 0; i < kFiles; ++i) WriteFile(sub + "/f" + std::to_string(i), "t");
        MakeTree(sub);
        symlink(outside.c_str(), link.c_str());

        std::atomic<bool> stop{false};
        std::thread attacker([&] {
            bool exchange = run % 2 == 1;
            while (!stop.load()) {
                if (exchange) {
                    if (renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) !=
                            0 &&
                        errno == EINVAL) {
                        exchange = false;
                    }
                    continue;
                }
                if (rename(sub.c_str(), hold.c_str()) != 0) continue;
                symlink(outside.c_str(), sub.c_str());
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                unlink(sub.c_str());
                rename(hold.c_str(), sub.c_str());
            }
        });
        const bool failed = DeleteDir(tree.c_str());
        stop = true;
        attacker.join();

        int missing = 0;
        for (int i = 0; i < kFiles; ++i) {
            missing += Exists(outside + "/f" + std::to_string(i)) ? 0 : 1;
        }
        ASSERT_EQ(missing, 0) << "run " << run << " deleted files outside the tree";
        ASSERT_EQ(ReadFile(outside + "/a/b/two"), "2") << "run " << run;
        ASSERT_TRUE(IsDirectory(outside + "/empty")) << "run " << run;
        if (!failed) {
            EXPECT_FALSE(Exists(tree)) << "run " << run << " reported success";
        }
        std::system(("rm -rf -- '" + tree + "'").c_str());
    }
}

// Below a level deep enough that the walk closes it and later reopens it through "..", another
// thread moves that level's subtree, once the walk is busy inside it, into a directory full of
// other entries, under the same name. Coming up out of the moved subtree, the walk stands in
// that directory; it must see it is not the one it left and stop, never empty it.
TEST(DeleteDirRace, ASubtreeMovedAwayNeverLeadsIntoItsNewParent) {
    constexpr int kRuns = 3;
    constexpr int kFiles = 2000;
    constexpr int kOutside = 400;
    constexpr int kAbove = 60;  // levels above the moved one, well past those kept open
    ScratchDir scratch;
    const std::string outside = scratch / "outside";
    mkdir(outside.c_str(), 0755);
    for (int i = 0; i < kOutside; ++i) WriteFile(outside + "/f" + std::to_string(i), "o");
    MakeTree(outside);

    for (int run = 0; run < kRuns; ++run) {
        const std::string tree = scratch / ("tree" + std::to_string(run));
        mkdir(tree.c_str(), 0755);
        std::string moving = tree;
        for (int i = 0; i < kAbove; ++i) {
            moving += "/d";
            mkdir(moving.c_str(), 0755);
        }
        moving += "/m";
        const std::string parked = outside + "/m";
        mkdir(moving.c_str(), 0755);
        const std::string busy = moving + "/busy/f";
        mkdir((moving + "/busy").c_str(), 0755);
        for (int i = 0; i < kFiles; ++i) WriteFile(busy + std::to_string(i), "t");
        ASSERT_TRUE(MakeDeepTree(moving, 40));

        std::atomic<bool> stop{false};
        std::thread mover([&] {
            // The first of a sample of files to go shows the walk below the moving level.
            for (bool inside = false; !inside && !stop.load();) {
                for (int i = 0; i < kFiles && !inside; i += 100) {
                    inside = !Exists(busy + std::to_string(i));
                }
            }
            rename(moving.c_str(), parked.c_str());
        });
        const bool failed = DeleteDir(tree.c_str());
        stop = true;
        mover.join();

        int missing = 0;
        for (int i = 0; i < kOutside; ++i) {
            missing += Exists(outside + "/f" + std::to_string(i)) ? 0 : 1;
        }
        ASSERT_EQ(missing, 0) << "run " << run << " deleted files beside the moved subtree";
        ASSERT_EQ(ReadFile(outside + "/a/b/two"), "2") << "run " << run;
        ASSERT_TRUE(IsDirectory(outside + "/empty")) << "run " << run;
        if (!failed) {
            EXPECT_FALSE(Exists(tree)) << "run " << run << " reported success";
        }
        std::system(("rm -rf -- '" + tree + "' '" + parked + "'").c_str());
    }
}
