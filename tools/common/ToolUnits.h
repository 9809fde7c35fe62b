// Units shared by the simulator and l0ctl.
#ifndef TOOLUNITS_H
#define TOOLUNITS_H

// SetDis ticks per millimetre: the current command generator's distance scale, so that its
// SetDis lands on millimetres in the simulator and l0ctl converts millimetres the same way.
constexpr double TICKS_PER_MM = 2.474;

#endif
