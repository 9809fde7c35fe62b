#include "Myfunctions.h"

#include "MyHeader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    // Entries left in place because they hold another mount: a stream reopened from its
    // start lists them again, and they must not be entered or reported twice.
    std::vector<std::string> kept;
};

// Where the walk started, for the paths it reports, and what it has left for other mounts.
struct Skips {
    const std::string& top;
    std::vector<std::string>& mounts;
};

bool IsKept(const Level& level, const char* name) {
    for (const std::string& k : level.kept) {
        if (k == name) return true;
    }
    return false;
}

std::string PathOf(const std::vector<Level>& levels, const Skips& skips, const char* name) {
    std::string path = skips.top;
    for (size_t i = 1; i < levels.size(); ++i) path += "/" + levels[i].name;
    return path + "/" + name;
}

// Whether what (at, name) names belongs to another mount than the walk's: another device,
// or the root of a mount of the same file system (a bind mount). An empty name asks about at
// itself. Mount points are followed, so a mount point answers for what is mounted on it.
bool OnAnotherMount(int at, const char* name, dev_t dev, mode_t& mode) {
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
    struct statx stx;
    if (statx(at, name, flags, STATX_TYPE, &stx) == 0) {
        mode = stx.stx_mode;
        const bool mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                                (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        return mount_root || makedev(stx.stx_dev_major, stx.stx_dev_minor) != dev;
    }
    // Kernels before statx: the device alone, which misses bind mounts of the same one.
    struct stat st;
    if (fstatat(at, name, &st, flags) != 0) return false;
    mode = st.st_mode;
    return st.st_dev != dev;
}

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
    levels.push_back(Level{stream, st.st_dev, st.st_ino, std::move(name), {}});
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

// The current level is done: reopens the level above if it was closed, making sure it is
// still the directory the walk came from, then removes the current level from it unless it
// keeps a mount.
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
    std::string name = std::move(levels.back().name);
    const bool keep = !levels.back().kept.empty();
    levels.pop_back();
    if (keep) {
        // It still holds a mount, and so does its parent now.
        levels.back().kept.push_back(std::move(name));
        return true;
    }
    return unlinkat(dirfd(levels.back().stream), name.c_str(), AT_REMOVEDIR) == 0;
}

// An entry that belongs to another mount stays, unentered, with the directories above it.
void KeepMount(std::vector<Level>& levels, const Skips& skips, const char* name) {
    skips.mounts.push_back(PathOf(levels, skips, name));
    levels.back().kept.emplace_back(name);
}

// Removes the entry name of the current level; a directory becomes the new current level.
bool TakeEntry(std::vector<Level>& levels, const Skips& skips, const char* name) {
    const int here = dirfd(levels.back().stream);
    const dev_t dev = levels.front().dev;
    mode_t mode = 0;
    if (OnAnotherMount(here, name, dev, mode)) {
        KeepMount(levels, skips, name);
        return true;
    }
    if (mode == 0) return false;  // could not be examined
    if (!S_ISDIR(mode)) return unlinkat(here, name, 0) == 0;
    const int fd = OpenBelow(levels, here, name);
    if (fd < 0) {
        // Replaced by something else since it was examined: a link or a file is removed as such.
        if (errno != ELOOP && errno != ENOTDIR) return false;
        return unlinkat(here, name, 0) == 0;
    }
    // Asked again of what was opened: a mount may have appeared there since the first look.
    if (OnAnotherMount(fd, "", dev, mode)) {
        close(fd);
        KeepMount(levels, skips, name);
        return true;
    }
    std::string child(name);
    if (levels.size() > kOpenLevels) {
        // A fresh stream lists the level from its start again; what was removed is gone.
        closedir(levels.back().stream);
        levels.back().stream = nullptr;
    }
    return PushLevel(levels, fd, std::move(child));
}

// Empties the directory open at fd and closes fd. True on failure, errno from its cause;
// ENOTEMPTY when all that is left are other mounts.
bool DeleteEntries(int fd, const Skips& skips) {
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
            } else if (!levels.front().kept.empty()) {
                failed = true;
                errno = ENOTEMPTY;
            }
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
            IsKept(levels.back(), entry->d_name)) {
            continue;
        }
        if (!TakeEntry(levels, skips, entry->d_name)) {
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
    std::vector<std::string> mounts;
    return DeleteDir(path, mounts);
}

bool DeleteDir(const char* path, std::vector<std::string>& mounts) {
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
    if (DeleteEntries(fd, Skips{top, mounts})) return true;
    return rmdir(top.c_str()) != 0;
}
