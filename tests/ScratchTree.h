// Scratch directories and small tree builders for the directory tests.
#ifndef SCRATCHTREE_H
#define SCRATCHTREE_H

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

// A fresh directory under the build tree, removed with all it holds (links not followed)
// whatever the test's outcome. rm copes with trees deeper than PATH_MAX.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = std::string(ROBOT_BUILD_DIR) + "/scratch-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~ScratchDir() { std::system(("rm -rf -- '" + path_ + "'").c_str()); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline bool IsDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A tree of files, nested and empty directories below root (which must exist).
inline void MakeTree(const std::string& root) {
    WriteFile(root + "/top.txt", "top");
    mkdir((root + "/a").c_str(), 0755);
    WriteFile(root + "/a/one", "1");
    mkdir((root + "/a/b").c_str(), 0755);
    WriteFile(root + "/a/b/two", "2");
    mkdir((root + "/a/b/c").c_str(), 0755);
    mkdir((root + "/empty").c_str(), 0700);
    WriteFile(root + "/.hidden", "h");
}

// Every entry below root, links not followed, one line each: path relative to root, type and
// size or link target; sorted. Two listings differ when anything below root was removed.
inline std::vector<std::string> Listing(const std::string& root, const std::string& below = "") {
    std::vector<std::string> lines;
    DIR* dir = opendir((root + below).c_str());
    if (dir == nullptr) return lines;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string rel = below + "/" + name;
        struct stat st;
        if (lstat((root + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            lines.push_back(rel + " dir");
            const std::vector<std::string> sub = Listing(root, rel);
            lines.insert(lines.end(), sub.begin(), sub.end());
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(st.st_size + 1);
            const ssize_t n = readlink((root + rel).c_str(), target.data(), target.size());
            lines.push_back(rel + " -> " + std::string(target.data(), n > 0 ? n : 0));
        } else {
            lines.push_back(rel + " " + std::to_string(st.st_size));
        }
    }
    closedir(dir);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The tree for paths that must be refused: MakeTree's entries, a link target with a tree of
// its own, and in root/a/b, the working directory of the cases, a directory a and a link L to
// link_target (root/target as the process running the cases sees it).
inline void MakeGuardTree(const std::string& root, const std::string& link_target) {
    MakeTree(root);
    mkdir((root + "/target").c_str(), 0755);
    MakeTree(root + "/target");
    mkdir((root + "/a/b/a").c_str(), 0755);
    symlink(link_target.c_str(), (root + "/a/b/L").c_str());
}

struct RefusedPath {
    const char* path;
    int err;
};

// Relative to root/a/b of MakeGuardTree: each would name the working directory, one of its
// parents or the link's target, never an entry of its own.
inline const std::vector<RefusedPath>& RefusedBelowCwd() {
    static const std::vector<RefusedPath> cases = {
        {".", EINVAL},   {"./", EINVAL},   {"..", EINVAL},   {"../", EINVAL},  {"a/..", EINVAL},
        {"L/.", EINVAL}, {"L/./", EINVAL}, {"L/..", EINVAL}, {"L/.//", EINVAL}};
    return cases;
}

// Paths that name the root directory; run only where "/" is a scratch tree (chroot).
inline const std::vector<RefusedPath>& RefusedAtRoot() {
    static const std::vector<RefusedPath> cases = {
        {"/", EBUSY}, {"//", EBUSY}, {"/.", EINVAL}, {"/..", EINVAL}};
    return cases;
}

// A chain of `depth` directories with names of `namelen` characters below root, a file at
// the bottom; built through descriptors, since its full path can exceed PATH_MAX. Returns
// the length of the bottom file's path.
inline size_t MakeDeepChain(const std::string& root, int depth, size_t namelen) {
    const std::string name(namelen, 'd');
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    size_t length = root.size();
    for (int i = 0; i < depth && fd >= 0; ++i) {
        mkdirat(fd, name.c_str(), 0755);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        length += 1 + namelen;
    }
    if (fd < 0) throw std::runtime_error("deep chain not built");
    const int file = openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
    if (file >= 0) close(file);
    close(fd);
    return length + 1 + 6;
}

// Moves the calling process into a mount namespace of its own, with nothing propagated back,
// so the mounts a test makes vanish with it. False where that is not allowed.
inline bool EnterPrivateMountNamespace() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Mounts made for a test, detached again whatever its outcome (before the scratch directory
// under them is removed, which would otherwise cross into them).
class Mounts {
public:
    Mounts() = default;
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;
    ~Mounts() {
        for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
        }
    }
    bool Bind(const std::string& source, const std::string& target) {
        return Add(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), target);
    }
    bool Tmpfs(const std::string& target) {
        return Add(mount("scratch", target.c_str(), "tmpfs", 0, "size=1m"), target);
    }

private:
    bool Add(int rc, const std::string& target) {
        if (rc != 0) return false;
        targets_.push_back(target);
        return true;
    }
    std::vector<std::string> targets_;
};

#endif
