#include "logmodule.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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
