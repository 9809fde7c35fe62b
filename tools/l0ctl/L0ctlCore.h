// The parts of l0ctl that need no channel, one header per job: arguments, output, teleop keys
// and the plot of `goto`. l0ctl_main.cpp does the I/O around them.
#ifndef L0CTLCORE_H
#define L0CTLCORE_H

#include "L0ctlArgs.h"
#include "L0ctlOutput.h"
#include "L0ctlPlot.h"
#include "L0ctlTeleop.h"

#endif
