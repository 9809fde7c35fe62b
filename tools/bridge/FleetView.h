// `l0bridge fleet`: every robot seen under <prefix>/+/state as a live table, and a goto sent to
// each robot named on the command line once it is online with its node up.
#ifndef FLEETVIEW_H
#define FLEETVIEW_H

#include <signal.h>

#include <string>
#include <vector>

int RunFleet(const std::vector<std::string>& args, volatile sig_atomic_t* stop);

#endif
