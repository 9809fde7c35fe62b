// make_link_seeds DIR: writes the frame fuzz target's seed corpus (LinkSeeds) into DIR.
#include <cstdio>
#include <string>

#include "LinkSeeds.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_link_seeds DIR\n");
        return 2;
    }
    for (const LinkSeed& s : LinkSeeds()) {
        const std::string path = std::string(argv[1]) + "/" + s.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size() ||
            std::fclose(f) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
