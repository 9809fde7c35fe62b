// dirprobe as a real process: its exit status and both output streams.
#include "ScratchTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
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

// Runs dirprobe with args; stdout and stderr go to files, so neither pipe can fill.
Outcome RunDirprobe(const ScratchDir& scratch, const std::vector<std::string>& args) {
    const std::string outpath = scratch / ".out";
    const std::string errpath = scratch / ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(DIRPROBE_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(DIRPROBE_PATH, argv.data());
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
    EXPECT_EQ(o.err, std::string("Create directory failed: : ") + std::strerror(EEXIST) + "\n");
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
    const std::string link = scratch / "link";
    symlink(target.c_str(), link.c_str());

    const Outcome o = RunDirprobe(scratch, {link});
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(Exists(link));
    EXPECT_EQ(ReadFile(target + "/top.txt"), "top");
    EXPECT_EQ(ReadFile(target + "/a/b/two"), "2");
}

TEST(Dirprobe, DeepTreeIsRemovedWhole) {
    ScratchDir scratch;
    const std::string deep = scratch / "deep";
    mkdir(deep.c_str(), 0755);
    ASSERT_GT(MakeDeepChain(deep, 12, 40), 255u);
    const Outcome o = RunDirprobe(scratch, {deep});
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(Exists(deep));
}
