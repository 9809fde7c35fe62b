#include "Myfunctions.h"

#include "MyHeader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Levels whose streams stay open while the walk is below them. Deeper levels are closed on
// the way down and reopened through ".." on the way up, so a tree of any depth costs at most
// this many descriptors and two more.
constexpr size_t kOpenLevels = 16;

struct Level {
    DIR* stream;  // nullptr while closed for the walk below
    dev_t dev;    // identity, checked when the level is reopened
    ino_t ino;
    std::string name;  // entry name in the level above
};

bool SameDirectory(const struct stat& st, const Level& level) {
    return st.st_dev == level.dev && st.st_ino == level.ino;
}

bool IsRoot(const struct stat& st) {
    struct stat root;
    // Unable to tell: treated as the root, a refusal is harmless.
    if (stat("/", &root) != 0) return true;
    return st.st_dev == root.st_dev && st.st_ino == root.st_ino;
}

std::string WithoutTrailingSlashes(const char* path) {
    std::string top(path);
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    return top;
}

// Takes fd, open on a directory; on failure fd is closed.
bool PushLevel(std::vector<Level>& levels, int fd, std::string name) {
    struct stat st;
    DIR* stream = fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
    if (stream == nullptr) {
        close(fd);
        return false;
    }
    levels.push_back(Level{stream, st.st_dev, st.st_ino, std::move(name)});
    return true;
}

// When the process has no descriptor left, the shallowest open level other than the top and
// the current one gives its descriptor back; it is reopened on the way up like any other.
bool ReleaseAncestor(std::vector<Level>& levels) {
    for (size_t i = 1; i + 1 < levels.size(); ++i) {
        if (levels[i].stream != nullptr) {
            closedir(levels[i].stream);
            levels[i].stream = nullptr;
            return true;
        }
    }
    return false;
}

int OpenBelow(std::vector<Level>& levels, int at, const char* name) {
    int fd;
    while ((fd = openat(at, name, kOpenFlags)) < 0 && (errno == EMFILE || errno == ENFILE) &&
           ReleaseAncestor(levels)) {
    }
    return fd;
}

// The current level is empty: reopens the level above if it was closed, making sure it is
// still the directory the walk came from, then removes the current level from it.
bool RemoveCurrentLevel(std::vector<Level>& levels) {
    Level& above = levels[levels.size() - 2];
    const int fd = dirfd(levels.back().stream);
    if (above.stream == nullptr) {
        const int up = OpenBelow(levels, fd, "..");
        if (up < 0) return false;
        struct stat st;
        if (fstat(up, &st) != 0 || !SameDirectory(st, above)) {
            close(up);
            // Moved elsewhere while we were below it: its ".." is no longer ours to delete in.
            errno = ENOENT;
            return false;
        }
        above.stream = fdopendir(up);
        if (above.stream == nullptr) {
            close(up);
            return false;
        }
    }
    closedir(levels.back().stream);
    const std::string name = std::move(levels.back().name);
    levels.pop_back();
    return unlinkat(dirfd(levels.back().stream), name.c_str(), AT_REMOVEDIR) == 0;
}

// Removes the entry name of the current level; a directory becomes the new current level.
bool TakeEntry(std::vector<Level>& levels, const char* name) {
    const int here = dirfd(levels.back().stream);
    struct stat st;
    if (fstatat(here, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlinkat(here, name, 0) == 0;
    const int fd = OpenBelow(levels, here, name);
    if (fd < 0) {
        // Replaced by something else since fstatat: a link or a file is removed as such.
        if (errno != ELOOP && errno != ENOTDIR) return false;
        return unlinkat(here, name, 0) == 0;
    }
    std::string child(name);
    if (levels.size() > kOpenLevels) {
        // A fresh stream lists the level from its start again; what was removed is gone.
        closedir(levels.back().stream);
        levels.back().stream = nullptr;
    }
    return PushLevel(levels, fd, std::move(child));
}

// Empties the directory open at fd and closes fd. True on failure, errno from its cause.
bool DeleteEntries(int fd) {
    std::vector<Level> levels;
    if (!PushLevel(levels, fd, std::string())) return true;
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(levels.back().stream);
        if (entry == nullptr) {
            if (errno != 0) {
                failed = true;
            } else if (levels.size() > 1) {
                failed = !RemoveCurrentLevel(levels);
                if (!failed) continue;
            }
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (!TakeEntry(levels, entry->d_name)) {
            failed = true;
            break;
        }
    }
    const int saved = errno;
    for (const Level& level : levels) {
        if (level.stream != nullptr) closedir(level.stream);
    }
    if (failed) errno = saved;
    return failed;
}

}  // namespace

int DeleteDirRefusal(const char* path) {
    // Trailing slashes would make the system resolve a link in the last component; the
    // entry itself is meant.
    const std::string top = WithoutTrailingSlashes(path);
    const std::string::size_type slash = top.rfind('/');
    const std::string last = slash == std::string::npos ? top : top.substr(slash + 1);
    // "." and ".." are no entries of their own: removing what they name would empty the
    // working directory, a parent, or the target of a link given before them.
    if (last == "." || last == "..") return EINVAL;
    struct stat st;
    if (lstat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && IsRoot(st)) return EBUSY;
    return 0;
}

bool DeleteDir(const char* path) {
    if (const int refusal = DeleteDirRefusal(path)) {
        errno = refusal;
        return true;
    }
    const std::string top = WithoutTrailingSlashes(path);
    struct stat st;
    if (lstat(top.c_str(), &st) != 0) return true;
    // A link given as the top path is removed as a link; what it points to stays.
    if (S_ISLNK(st.st_mode)) return unlink(top.c_str()) != 0;
    const int fd = open(top.c_str(), kOpenFlags);
    if (fd < 0) return true;
    // Asked again of what was opened: the path may name something else since the first look.
    const bool examined = fstat(fd, &st) == 0;
    if (!examined || IsRoot(st)) {
        const int err = examined ? EBUSY : errno;
        close(fd);
        errno = err;
        return true;
    }
    if (DeleteEntries(fd)) return true;
    return rmdir(top.c_str()) != 0;
}
