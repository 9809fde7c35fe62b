#include "Myfunctions.h"

#include "MyHeader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

bool CreateDir(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) return false;
        return mkdir(path, DIR_MODE) == 0;
    }
    if (S_ISDIR(st.st_mode)) return true;
    // Leaves errno at EEXIST for the caller's report.
    mkdir(path, DIR_MODE);
    return false;
}

int is_dir(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

namespace {

// Every entry is named relative to the descriptor of the directory that holds it and opened
// with O_NOFOLLOW, so no path is ever resolved again during the walk: a directory swapped
// for a symbolic link while we work cannot lead the deletion outside the tree, and the depth
// of the tree puts no limit on path lengths.

bool DeleteEntries(int dirfd);

// Removes the entry name of the directory open at dirfd. True on failure.
bool DeleteEntry(int dirfd, const char* name) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
        const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (DeleteEntries(fd)) return true;
            return unlinkat(dirfd, name, AT_REMOVEDIR) != 0;
        }
        // Replaced by something else since fstatat: a link or a file is removed as such.
        if (errno != ELOOP && errno != ENOTDIR) return true;
    }
    return unlinkat(dirfd, name, 0) != 0;
}

// Empties the directory open at dirfd and closes dirfd. True on failure.
bool DeleteEntries(int dirfd) {
    DIR* dir = fdopendir(dirfd);
    if (dir == nullptr) {
        close(dirfd);
        return true;
    }
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            failed = errno != 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (DeleteEntry(dirfd, entry->d_name)) {
            failed = true;
            break;
        }
    }
    const int saved = errno;
    closedir(dir);
    if (failed) errno = saved;
    return failed;
}

}  // namespace

bool DeleteDir(const char* path) {
    // Trailing slashes would make the system resolve a link in the last component; the
    // entry itself is meant.
    std::string top(path);
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    struct stat st;
    if (lstat(top.c_str(), &st) != 0) return true;
    // A link given as the top path is removed as a link; what it points to stays.
    if (S_ISLNK(st.st_mode)) return unlink(top.c_str()) != 0;
    const int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;
    if (DeleteEntries(fd)) return true;
    return rmdir(top.c_str()) != 0;
}
