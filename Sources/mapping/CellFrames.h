// Conversions between physical positions, grid cells and map indices, in the robot's local
// frame and the global frame. Pure functions; the grid size must be positive.
#ifndef CELLFRAMES_H
#define CELLFRAMES_H

#include "LinkRecords.h"
#include "grid_map_core.h"

#include <opencv2/core.hpp>

typedef pose_t location_t;

// Rounded constants the map code has always used; they are not reciprocals of each other,
// and each transform keeps the one it was built with.
constexpr double _180_D_PI = 57.296;       // degrees to radians by division (frame transforms)
constexpr double degree2radian = 0.01745;  // degrees to radians by multiplication (map indices)

namespace CellFrames {
// Halves away from zero by floor(val + 0.5) / ceil(val - 0.5), which is not the C library's
// round for every input (0.49999999999999994 gives 1, zero gives -0). It lives in this
// namespace so that it cannot replace ::round for the rest of the program; callers write
// CellFrames::round or put `using CellFrames::round;` in their scope.
double round(double val);
}  // namespace CellFrames

// Cell of a position without the half-cell shift.
cv::Point_<int> pose2grid(pose_t pose, Map_Attr_t mapAttr);
cv::Point_<int> Phy_to_Grid(cv::Point_<int> phy, Map_Attr_t mapAttr);

// Cell of a position with the half-cell shift; toPhy gives the point that maps back to it.
cv::Point_<int> toGrid(pose_t pose, int map_grid_size);
cv::Point_<int> toGrid(cv::Point_<int> P_phy, int map_grid_size);
cv::Point_<int> toPhy(cv::Point_<int> P_grid, int map_grid_size);

// Physical points between the robot-local frame (turned by the pose's heading) and the
// global frame.
cv::Point_<int> Map_Local_to_Global(cv::Point_<int> local, location_t pose);
cv::Point_<int> Map_Global_to_Local(cv::Point_<int> global, location_t pose);

// Global cell of a robot-local physical point or a robot-local cell; the turn is applied to
// cell numbers and no index offset is added.
cv::Point_<int> PhyLocaltoMapIndex(cv::Point_<int> local, location_t pose, int map_grid_size);
cv::Point_<int> GridLocaltoMapIndex(cv::Point_<int> girdLocal, location_t pose, int map_grid_size);

#endif
