// dirprobe as a real process: its exit status and both output streams.
#include "ScratchTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace {

struct Outcome {
    int status;  // exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::string Slurp(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    close(fd);
    return text;
}

// Exit status of a child that could not be set up as its test asked.
constexpr int kSetupFailed = 126;

// Runs dirprobe with args in a child; setup runs there first (working directory, limits, root,
// user) and returns false when it cannot do what it must. stdout and stderr go to files in the
// scratch directory, outside the trees the tests watch, so neither pipe can fill. The program
// is started from a descriptor opened beforehand: after chroot or setuid its path may be out
// of reach.
Outcome RunDirprobe(
    const ScratchDir& scratch, const std::vector<std::string>& args,
    const std::function<bool()>& setup = [] { return true; }) {
    const std::string outpath = scratch / ".out";
    const std::string errpath = scratch / ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const int program = open(DIRPROBE_PATH, O_RDONLY | O_CLOEXEC);
        if (program < 0 || !setup()) _exit(kSetupFailed);
        std::vector<char*> argv{const_cast<char*>("dirprobe")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        fexecve(program, argv.data(), environ);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", ""};
    o.out = Slurp(open(outpath.c_str(), O_RDONLY));
    o.err = Slurp(open(errpath.c_str(), O_RDONLY));
    unlink(outpath.c_str());
    unlink(errpath.c_str());
    return o;
}

std::string DeleteFailure(int err) {
    return std::string("Delete directory failed: : ") + std::strerror(err) + "\n";
}

// Copies the program's shared libraries, as ldd names them, to the same paths below root.
bool CopyLibraries(const std::string& program, const std::string& root) {
    FILE* ldd = popen(("ldd '" + program + "'").c_str(), "r");
    if (ldd == nullptr) return false;
    int copied = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, ldd) != nullptr) {
        const char* start = std::strchr(line, '/');
        if (start == nullptr) continue;  // the kernel's vdso has no file
        const std::filesystem::path lib(std::string(start, std::strcspn(start, " \t\n")));
        std::error_code ec;
        std::filesystem::create_directories(root + lib.parent_path().string(), ec);
        std::filesystem::copy_file(lib, root + lib.string(), ec);
        if (ec) break;
        ++copied;
    }
    return pclose(ldd) == 0 && copied > 0;
}

}  // namespace

TEST(Dirprobe, WrongArgumentCountPrintsUsage) {
    ScratchDir scratch;
    for (const auto& args :
         {std::vector<std::string>{}, std::vector<std::string>{scratch / "x", scratch / "y"}}) {
        const Outcome o = RunDirprobe(scratch, args);
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.out, "Usage: dirprobe <filepath>.\n");
        EXPECT_EQ(o.err, "");
        EXPECT_FALSE(Exists(scratch / "x"));
    }
}

TEST(Dirprobe, FreshPathIsCreatedAndRemoved) {
    ScratchDir scratch;
    const std::string fresh = scratch / "fresh";
    const Outcome o = RunDirprobe(scratch, {fresh});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(Exists(fresh));
}

TEST(Dirprobe, ExistingFileIsReportedThroughPerror) {
    ScratchDir scratch;
    const std::string file = scratch / "file";
    WriteFile(file, "f");
    const Outcome o = RunDirprobe(scratch, {file});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Create directory failed: : File exists\n");
    EXPECT_EQ(ReadFile(file), "f");
}

TEST(Dirprobe, ExistingTreeIsRemovedButNotWhatItsLinksPointTo) {
    ScratchDir scratch;
    const std::string outside = scratch / "outside";
    mkdir(outside.c_str(), 0755);
    MakeTree(outside);
    const std::string tree = scratch / "tree";
    mkdir(tree.c_str(), 0755);
    MakeTree(tree);
    symlink(outside.c_str(), (tree + "/a/to_outside").c_str());

    const Outcome o = RunDirprobe(scratch, {tree});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(ReadFile(outside + "/a/b/two"), "2");
    EXPECT_EQ(ReadFile(outside + "/.hidden"), "h");
    EXPECT_TRUE(IsDirectory(outside + "/a/b/c"));
}

TEST(Dirprobe, ALinkGivenAsThePathIsRemovedAndItsTargetKept) {
    ScratchDir scratch;
    const std::string target = scratch / "target";
    mkdir(target.c_str(), 0755);
    MakeTree(target);
    const std::vector<std::string> whole = Listing(target);
    const std::string link = scratch / "link";
    for (const std::string& arg : {link, link + "/"}) {
        symlink(target.c_str(), link.c_str());
        const Outcome o = RunDirprobe(scratch, {arg});
        EXPECT_EQ(o.status, 0) << arg;
        EXPECT_EQ(o.err, "") << arg;
        EXPECT_FALSE(Exists(link)) << arg;
        EXPECT_EQ(Listing(target), whole) << arg;
    }
}

// Each case runs with its working directory two levels deep in a scratch tree: a missing
// guard could only empty that tree.
TEST(Dirprobe, DotAndDotDotAreRefusedAndNothingIsRemoved) {
    ScratchDir scratch;
    const std::string tree = scratch / "tree";
    mkdir(tree.c_str(), 0755);
    MakeGuardTree(tree, tree + "/target");
    const std::vector<std::string> before = Listing(tree);
    const std::string cwd = tree + "/a/b";
    for (const RefusedPath& c : RefusedBelowCwd()) {
        const Outcome o = RunDirprobe(scratch, {c.path}, [&] { return chdir(cwd.c_str()) == 0; });
        EXPECT_EQ(o.status, 0) << c.path;
        EXPECT_EQ(o.out, "") << c.path;
        EXPECT_EQ(o.err, DeleteFailure(c.err)) << c.path;
        ASSERT_EQ(Listing(tree), before) << c.path;
    }
}

// The child's root is a scratch tree holding dirprobe's libraries and a /proc of its own (the
// sanitizer runtime reads it) in a private mount namespace: a missing guard could only empty
// that tree.
TEST(Dirprobe, TheRootIsRefusedAndNothingIsRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    ScratchDir scratch;
    const std::string root = scratch / "root";
    mkdir(root.c_str(), 0755);
    MakeTree(root);
    mkdir((root + "/proc").c_str(), 0555);
    ASSERT_TRUE(CopyLibraries(DIRPROBE_PATH, root));
    const std::vector<std::string> before = Listing(root);
    const auto enter = [&] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                     nullptr) == 0 &&
               chroot(root.c_str()) == 0 && chdir("/") == 0;
    };
    for (const RefusedPath& c : RefusedAtRoot()) {
        const Outcome o = RunDirprobe(scratch, {c.path}, enter);
        if (o.status == kSetupFailed) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(o.status, 0) << c.path;
        EXPECT_EQ(o.out, "") << c.path;
        EXPECT_EQ(o.err, DeleteFailure(c.err)) << c.path;
        ASSERT_EQ(Listing(root), before) << c.path;
    }
}

// As nobody, a directory that cannot be read stops the deletion, and dirprobe says so.
TEST(Dirprobe, AFailedDeletionIsReported) {
    if (geteuid() != 0) GTEST_SKIP() << "runs dirprobe as nobody, which needs root";
    ScratchDir scratch;
    chmod(scratch.path().c_str(), 0755);
    const std::string tree = scratch / "tree";
    mkdir(tree.c_str(), 0755);
    MakeTree(tree);
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + tree + "'").c_str()), 0);
    const std::string locked = tree + "/locked";
    mkdir(locked.c_str(), 0700);
    WriteFile(locked + "/kept", "k");

    // Working from the scratch directory, nobody needs no access to the directories above.
    const Outcome o = RunDirprobe(scratch, {"tree"}, [&] {
        return chdir(scratch.path().c_str()) == 0 && setgroups(0, nullptr) == 0 &&
               setgid(65534) == 0 && setuid(65534) == 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, DeleteFailure(EACCES));
    EXPECT_EQ(ReadFile(locked + "/kept"), "k");
}

// In a mount namespace of the test's own, which dirprobe inherits: a bind mount and a tmpfs
// inside the tree are reported and left whole, everything else is removed.
TEST(Dirprobe, MountPointsInsideTheTreeAreSkippedAndReported) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace here";
    ScratchDir scratch;
    Mounts mounts;
    const std::string outside = scratch / "outside";
    mkdir(outside.c_str(), 0755);
    MakeTree(outside);
    const std::vector<std::string> whole = Listing(outside);
    const std::string tree = scratch / "tree";
    mkdir(tree.c_str(), 0755);
    MakeTree(tree);
    const std::string bind = tree + "/a/b/bind";
    const std::string tmpfs = tree + "/tmpfs";
    mkdir(bind.c_str(), 0755);
    mkdir(tmpfs.c_str(), 0755);
    ASSERT_TRUE(mounts.Bind(outside, bind)) << std::strerror(errno);
    ASSERT_TRUE(mounts.Tmpfs(tmpfs)) << std::strerror(errno);
    WriteFile(tmpfs + "/kept", "k");

    const Outcome o = RunDirprobe(scratch, {tree});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    // One line per mount, in the order the walk met them, then the failure.
    const std::string bind_line = "Delete directory skipped a mount point: " + bind + "\n";
    const std::string tmpfs_line = "Delete directory skipped a mount point: " + tmpfs + "\n";
    const std::string last = DeleteFailure(ENOTEMPTY);
    EXPECT_TRUE(o.err == bind_line + tmpfs_line + last || o.err == tmpfs_line + bind_line + last)
        << o.err;
    EXPECT_EQ(Listing(outside), whole);
    EXPECT_EQ(ReadFile(tmpfs + "/kept"), "k");
    std::vector<std::string> left{"/a dir", "/a/b dir", "/a/b/bind dir", "/tmpfs dir",
                                  "/tmpfs/kept 1"};
    for (const std::string& line : whole) left.push_back("/a/b/bind" + line);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Listing(tree), left);
}

// Deeper than the descriptor limit, with paths far beyond 255 characters.
TEST(Dirprobe, DeepTreeIsRemovedWhole) {
    ScratchDir scratch;
    const std::string deep = scratch / "deep";
    mkdir(deep.c_str(), 0755);
    ASSERT_GT(MakeDeepChain(deep, 1500, 40), 255u);
    const Outcome o = RunDirprobe(scratch, {deep}, [] {
        const rlimit limit{256, 256};
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(Exists(deep));
}
