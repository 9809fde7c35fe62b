// The frame fuzz target's entry over its seed corpus, with the normal compiler: the target
// aborts on any broken promise, and each seed must hold the frames it was made with.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LinkFuzz.h"
#include "LinkSeeds.h"

namespace {

std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(LinkFuzz, CommittedSeedsAreTheGeneratedOnesAndHoldTheirFrames) {
    const std::vector<LinkSeed> seeds = LinkSeeds();
    for (const LinkSeed& s : seeds) {
        EXPECT_EQ(ReadBytes(std::string(LINK_SEEDS_DIR) + "/" + s.name), s.bytes)
            << s.name << ": run make_link_seeds " << LINK_SEEDS_DIR;
        const LinkFuzzFrames found = RunLinkFuzzInput(s.bytes.data(), s.bytes.size());
        EXPECT_EQ(found.status, s.status) << s.name;
        EXPECT_EQ(found.command, s.command) << s.name;
    }
    // Anything else in the corpus (inputs kept from fuzzing runs) goes through the entry too.
    DIR* dir = opendir(LINK_SEEDS_DIR);
    ASSERT_NE(dir, nullptr) << LINK_SEEDS_DIR;
    size_t files = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::vector<unsigned char> in =
            ReadBytes(std::string(LINK_SEEDS_DIR) + "/" + e->d_name);
        LLVMFuzzerTestOneInput(in.data(), in.size());
        ++files;
    }
    closedir(dir);
    EXPECT_GE(files, seeds.size());
}

// Streams that end anywhere inside a frame or the split sizes: a longer stream never loses a
// frame that a shorter one gave.
TEST(LinkFuzz, FramesOnlyAccumulateAlongEveryPrefixOfTheSeeds) {
    for (const LinkSeed& s : LinkSeeds()) {
        LinkFuzzFrames last{0, 0};
        for (size_t n = 0; n <= s.bytes.size(); ++n) {
            const LinkFuzzFrames found = RunLinkFuzzInput(s.bytes.data(), n);
            ASSERT_GE(found.status, last.status) << s.name << " cut at " << n;
            ASSERT_GE(found.command, last.command) << s.name << " cut at " << n;
            last = found;
        }
        EXPECT_EQ(last.status, s.status) << s.name;
        EXPECT_EQ(last.command, s.command) << s.name;
    }
}

}  // namespace
