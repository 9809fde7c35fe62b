// dirprobe <filepath>: creates the directory, then removes it with all its contents.
#include "Myfunctions.h"

#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::printf("Usage: dirprobe <filepath>.\n");
        return -1;
    }
    if (!CreateDir(argv[1])) {
        std::perror("Create directory failed: ");
        return -1;
    }
    if (DeleteDir(argv[1])) {
        std::perror("Delete directory failed: ");
        return -1;
    }
    return 0;
}
