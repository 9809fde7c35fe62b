// motion_sim's end of the line: a pseudo-terminal whose slave is linked where the node looks
// for its serial port.
#ifndef SIMLINE_H
#define SIMLINE_H

#include <string>

// The simulator's end of the line: the pty master, the slave it holds and the slave's name.
struct PtyLine {
    int master = -1;
    int slave = -1;
    std::string slave_name;
};

// Makes `link` point at `target`. Only a missing path or a stale link into /dev/pts (from a
// simulator that died) is replaced: anything else may belong to someone else.
bool ClaimLink(const std::string& link, const std::string& target);
// Removes the link only while it is still ours.
void ReleaseLink(const std::string& link, const std::string& target);
// A raw 115200-baud pty with a nonblocking master; the slave stays open.
bool OpenPty(int& master, int& slave, std::string& slave_name);

#endif
