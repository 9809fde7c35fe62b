#include "SimLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

// Makes `link` point at `target`. Only a missing path or a stale link into /dev/pts (from a
// simulator that died) is replaced: anything else may belong to someone else.
bool ClaimLink(const std::string& link, const std::string& target) {
    struct stat st {};
    if (lstat(link.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            std::perror(("motion_sim: " + link).c_str());
            return false;
        }
        if (symlink(target.c_str(), link.c_str()) != 0) {
            std::perror(("motion_sim: cannot create link " + link).c_str());
            return false;
        }
        return true;
    }
    if (!S_ISLNK(st.st_mode)) {
        std::cerr << "motion_sim: refusing to replace " << link
                  << ": it exists and is not a symbolic link\n";
        return false;
    }
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    const std::string old = n >= 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    struct stat tst {};
    if (old.rfind("/dev/pts/", 0) != 0) {
        std::cerr << "motion_sim: refusing to replace " << link << ": it points to " << old
                  << ", not to a pseudo-terminal\n";
        return false;
    }
    // The dead simulator's number may have come back to us: then the link is ours to take.
    if (old != target && stat(old.c_str(), &tst) == 0) {
        std::cerr << "motion_sim: refusing to replace " << link << ": it points to " << old
                  << ", which is in use (another motion_sim?); remove the link if not\n";
        return false;
    }
    // Atomic swap, so that the path never vanishes for someone who opens it meanwhile.
    const std::string tmp = link + ".motion_sim." + std::to_string(getpid());
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        std::perror(("motion_sim: cannot replace link " + link).c_str());
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Removes the link only while it is still ours.
void ReleaseLink(const std::string& link, const std::string& target) {
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == target) unlink(link.c_str());
}

bool OpenPty(int& master, int& slave, std::string& slave_name) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("motion_sim: posix_openpt");
        return false;
    }
    const char* name = ptsname(master);
    if (name == nullptr) {
        std::perror("motion_sim: ptsname");
        return false;
    }
    slave_name = name;
    // Kept open for the simulator's life: without it the master reads EIO (hang-up)
    // whenever no client has the slave open.
    slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        std::perror("motion_sim: open pty slave");
        return false;
    }
    termios t{};
    if (tcgetattr(slave, &t) != 0) {
        std::perror("motion_sim: tcgetattr");
        return false;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(slave, TCSANOW, &t) != 0) {
        std::perror("motion_sim: tcsetattr");
        return false;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return true;
}
