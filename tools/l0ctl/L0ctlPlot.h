// The plot of `l0ctl goto` as SVG, and the true path it may draw beside the dead-reckoned one.
#ifndef L0CTLPLOT_H
#define L0CTLPLOT_H

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "GotoLoop.h"
#include "LinkRecords.h"
#include "SimWorld.h"

// A true path "t_s x_mm y_mm heading_deg [left_raw right_raw]" per line; blank lines and lines starting with '#'
// are skipped. false with `err` naming the first bad line.
bool ReadTrueTrack(std::istream& in, std::vector<pose_t>& out, std::string& err);

// The plot of a goto: axes with millimetre ticks and grid at equal scale, the dead-reckoned
// path with its direction, start and end, the goals numbered and marked reached or not, an
// abort where it happened, the final errors, and the true path when given; with `world`, the
// simulator's world under them (floor, ramps, boxes, walls) and the robot's body at the true end.
void WriteGotoSvg(std::ostream& os, const std::vector<pose_t>& goals, const GotoResult& res,
                  const std::vector<pose_t>& true_track, const SimWorld* world = nullptr);

#endif
