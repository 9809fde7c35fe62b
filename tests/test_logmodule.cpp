#include "logmodule.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchTree.h"

TEST(LogModule, TimeTextsSortByTimeAndNeverRepeat) {
    std::string last = time_filename_str();
    for (int i = 0; i < 2000; ++i) {
        std::string next = time_filename_str();
        ASSERT_LT(last, next);
        last = next;
    }
}

TEST(LogModule, MakesItsDirectoryAndWritesOneStampedLinePerMessage) {
    char tmpl[] = "/tmp/logmodule_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/logs/run" + time_filename_str();
    {
        log_t log(path, "Title Text ");
        log.fs(INFO) << "first" << std::endl;
        log.fs(WARNING) << "second\n\tcontinued" << std::endl;
        // Flushed per message: readable while the log is still open.
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        EXPECT_EQ(text.find("Title Text "), text.find_first_not_of("= "));
        size_t info = text.find(" INFO: first\n");
        size_t warning = text.find(" WARNING: second\n\tcontinued\n");
        EXPECT_NE(info, std::string::npos) << text;
        EXPECT_NE(warning, std::string::npos) << text;
        EXPECT_LT(info, warning);
    }
    unlink(path.c_str());
    rmdir((dir + "/logs").c_str());
    rmdir(dir.c_str());
}

namespace {

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t SizeOf(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
}

// The logs' own files: those named by a stem and a time text.
uint64_t LogBytes(const std::string& dir) {
    uint64_t total = 0;
    for (const std::string& n : FilesIn(dir))
        if (n.rfind("COM_UART_", 0) == 0 || n.rfind("pThread_SendCommand_", 0) == 0)
            total += SizeOf(dir + "/" + n);
    return total;
}

}  // namespace

// Two logs flooded under a small cap, beside files an earlier run left and one that is not
// theirs: the logs' files never pass the cap together, a file is closed at its share, and
// what is removed is always the oldest.
TEST(LogModule, SizeCapRotatesAndRemovesTheOldestFilesFirst) {
    ScratchDir scratch;
    const std::string dir = scratch / "logs";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string earlier_node = dir + "/COM_UART_20200101-000000.000000";
    const std::string earlier_sender = dir + "/pThread_SendCommand_20200101-000001.000000";
    WriteFile(earlier_node, std::string(40000, 'n'));
    WriteFile(earlier_sender, std::string(20000, 's'));
    WriteFile(dir + "/notes.txt", std::string(100000, 'x'));  // not a log's: never touched

    const uint64_t cap = 64 * 1024;
    log_SetSizeCap(cap);
    {
        log_t node(dir + "/COM_UART" + time_filename_str(), "Command Update Module");
        log_t sender(dir + "/pThread_SendCommand" + time_filename_str(), "Sender");
        // Room for both new files' shares: the oldest earlier file had to go, the next fits.
        EXPECT_FALSE(Exists(earlier_node));
        EXPECT_TRUE(Exists(earlier_sender));

        uint64_t worst = 0;
        for (int i = 0; i < 4000; ++i) {
            node.fs(INFO) << "frame message " << i << std::string(60, '.') << std::endl;
            if (i % 3 == 0) sender.fs(WARNING) << "command message " << i << std::endl;
            worst = std::max(worst, LogBytes(dir));
        }
        EXPECT_LE(worst, cap);
        EXPECT_FALSE(Exists(earlier_sender));
    }
    log_SetSizeCap(0);

    EXPECT_EQ(SizeOf(dir + "/notes.txt"), 100000u);
    // The node log's messages still on disk are the newest ones, without a gap.
    std::vector<int> numbers;
    int node_files = 0;
    for (const std::string& n : FilesIn(dir)) {
        if (n.rfind("COM_UART_", 0) != 0) continue;
        ++node_files;
        const std::string text = ReadFile(dir + "/" + n);
        EXPECT_EQ(text.rfind("==== Command Update Module ====\n", 0), 0u) << n;
        EXPECT_LE(SizeOf(dir + "/" + n), cap / 8) << n;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            size_t at = line.find("frame message ");
            if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 14)));
        }
    }
    EXPECT_GE(node_files, 3);
    ASSERT_FALSE(numbers.empty());
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers.back(), 3999);
    EXPECT_EQ(numbers.back() - numbers.front() + 1, static_cast<int>(numbers.size()));
    EXPECT_GT(numbers.front(), 0) << "the cap must have removed the oldest messages";
}

TEST(LogModule, DirectoryOrFileThatCannotBeMadeIsReportedOnceAndTheLogGoesOn) {
    ScratchDir scratch;
    WriteFile(scratch / "plain", "a file where a directory should be");
    ASSERT_EQ(mkdir((scratch / "logs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scratch / "logs/taken").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::vector<std::string> paths;  // logs made one after the other
        std::string line;                // the whole of standard error
    };
    const Case cases[] = {
        {"directory",
         {scratch / "plain/logs/COM_UART_x", scratch / "plain/logs/pThread_SendCommand_x"},
         "Error-Level-0: Cannot create the log directory " + scratch / "plain/logs" +
             ": Not a directory; the node runs on without its logs there\n"},
        {"file",
         {scratch / "logs/taken"},
         "Error-Level-0: Cannot create the log file " + scratch / "logs/taken" +
             ": Is a directory; the node runs on without this log\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        for (const std::string& path : c.paths) {
            log_t log(path, "title");
            log.fs(INFO) << "goes nowhere" << std::endl;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    EXPECT_EQ(ReadFile(scratch / "plain"), "a file where a directory should be");
}

namespace {

std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

}  // namespace

// A disk that fills up and gets room again, for real: a 64 KB tmpfs in a mount namespace of a
// child process. The child logs until writes fail, frees the room, logs on, and hands the file
// and its standard error back through pipes.
TEST(LogModule, LogsComeBackAfterAFullDisk) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        close(err[0]);
        dup2(err[1], 2);
        const int flags = getuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
        if (unshare(flags) != 0) _exit(77);
        char tmpl[] = "/tmp/logfull_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) _exit(78);
        const std::string dir = tmpl;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", tmpl, "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        const std::string path = dir + "/logs/run" + time_filename_str();
        {
            log_t log(path, "Full Disk");
            log.fs(INFO) << "before the disk filled" << std::endl;
            // Fills every block that is left.
            {
                std::ofstream fill(dir + "/fill");
                const std::string block(4096, 'x');
                for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
            }
            // More than the room left in the file's last page.
            for (int i = 0; i < 60; ++i)
                log.fs(INFO) << "lost " << i << std::string(200, '-') << std::endl;
            unlink((dir + "/fill").c_str());
            log.fs(INFO) << "room again" << std::endl;
            log.fs(INFO) << "final statistics" << std::endl;
        }
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        if (write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(79);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    const std::string text = ReadAll(out[0]);
    const std::string stderr_text = ReadAll(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0) << stderr_text;

    EXPECT_NE(text.find("INFO: before the disk filled\n"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO: room again\n"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO: final statistics\n"), std::string::npos) << text;
    // The messages while the disk was full are gone, and counted.
    // (The last may get out late, when its stream is closed after the room came back.)
    EXPECT_EQ(text.find("lost 40"), std::string::npos) << text;
    // Every line whole: a message cut short by the full disk does not swallow the next.
    std::istringstream file_lines(text);
    std::string file_line;
    while (std::getline(file_lines, file_line)) {
        if (file_line.rfind("====", 0) == 0) continue;
        EXPECT_TRUE(!file_line.empty() && isdigit(static_cast<unsigned char>(file_line[0])))
            << file_line;
        EXPECT_EQ(file_line.find(" INFO: "), file_line.rfind(" INFO: ")) << file_line;
    }
    EXPECT_NE(text.find("WARNING: Log Written Again After Failed Writes: "), std::string::npos)
        << text;
    // One line when the writes began to fail, one when they came back.
    std::istringstream lines(stderr_text);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    ASSERT_EQ(all.size(), 2u) << stderr_text;
    EXPECT_EQ(all[0].rfind("Error-Level-0: Cannot write the log file ", 0), 0u) << all[0];
    EXPECT_EQ(all[1].rfind("Info-Level-0: The log file ", 0), 0u) << all[1];
}
