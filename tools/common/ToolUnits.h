// Units shared by the simulator and l0ctl.
#ifndef TOOLUNITS_H
#define TOOLUNITS_H

// TICKS_PER_MM: the generator's SetDis lands on millimetres in the simulator, and l0ctl and
// the node convert millimetres the same way.
#include "DeadReckon.h"

#endif
