// dirprobe <filepath>: creates the directory, then removes it with all its contents.
#include "Myfunctions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::printf("Usage: dirprobe <filepath>.\n");
        return -1;
    }
    const char* path = argv[1];
    if (!CreateDir(path)) {
        perror("Create directory failed: ");
        return -1;
    }
    std::vector<std::string> mounts;
    if (DeleteDir(path, mounts)) {
        const int err = errno;
        for (const std::string& m : mounts) {
            std::fprintf(stderr, "Delete directory skipped a mount point: %s\n", m.c_str());
        }
        errno = err;
        perror("Delete directory failed: ");
        // Said, but the status stays 0: scripts take 0 for "the path could be made", and a
        // deletion that fails has never changed that answer.
    }
    return 0;
}
