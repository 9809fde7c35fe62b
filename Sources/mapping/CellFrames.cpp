#include "CellFrames.h"

#include <cmath>

namespace CellFrames {
double round(double val) {
    if (val > 0) return std::floor(val + 0.5);
    return std::ceil(val - 0.5);
}
}  // namespace CellFrames

namespace {

// Nearest integer with exact halves going toward zero (2.5 -> 2, 2.6 -> 3), all in float;
// neither std::round nor lround gives these halves.
int NearestCell(float v) {
    const int r = v > 0 ? static_cast<int>(std::ceil(v)) : static_cast<int>(std::floor(v));
    if (std::fabs(static_cast<float>(r) - v) < 0.5f) return r;
    return static_cast<int>(v);
}

}  // namespace

cv::Point_<int> pose2grid(pose_t pose, Map_Attr_t mapAttr) {
    const int G = static_cast<int>(mapAttr.map_grid_size);
    return cv::Point_<int>(static_cast<int>(pose.x / static_cast<float>(G)),
                           static_cast<int>(pose.y / static_cast<float>(G)));
}

cv::Point_<int> Phy_to_Grid(cv::Point_<int> phy, Map_Attr_t mapAttr) {
    const int G = static_cast<int>(mapAttr.map_grid_size);
    return cv::Point_<int>(phy.x / G, phy.y / G);
}

// Truncation toward zero, not floor, so cell 0 is 79 units wide: the map's cell numbers have
// always been counted this way, keep it.
cv::Point_<int> toGrid(pose_t pose, int map_grid_size) {
    const int offset = map_grid_size / 2;
    const float G = static_cast<float>(map_grid_size);
    return cv::Point_<int>(static_cast<int>((pose.x - static_cast<float>(offset)) / G),
                           static_cast<int>((pose.y - static_cast<float>(offset)) / G));
}

cv::Point_<int> toGrid(cv::Point_<int> P_phy, int map_grid_size) {
    const int offset = map_grid_size / 2;
    return cv::Point_<int>((P_phy.x - offset) / map_grid_size, (P_phy.y - offset) / map_grid_size);
}

cv::Point_<int> toPhy(cv::Point_<int> P_grid, int map_grid_size) {
    const int offset = map_grid_size / 2;
    // Held in a float on the way, as the map code always has: exact up to 2^24.
    const float x = static_cast<float>(map_grid_size * P_grid.x + offset);
    const float y = static_cast<float>(map_grid_size * P_grid.y + offset);
    return cv::Point_<int>(static_cast<int>(x), static_cast<int>(y));
}

cv::Point_<int> Map_Local_to_Global(cv::Point_<int> local, location_t pose) {
    const double a = static_cast<double>(pose.theta) / _180_D_PI;
    const double ca = std::cos(a);
    const double sa = std::sin(a);
    const double X = static_cast<double>(local.x) * ca - static_cast<double>(local.y) * sa +
                     static_cast<double>(pose.x);
    const double Y = static_cast<double>(local.x) * sa + static_cast<double>(local.y) * ca +
                     static_cast<double>(pose.y);
    // Truncated, not rounded: 100 * sin(90 / 57.296) is just below 100 and gives 99.
    return cv::Point_<int>(static_cast<int>(X), static_cast<int>(Y));
}

cv::Point_<int> Map_Global_to_Local(cv::Point_<int> global, location_t pose) {
    const float tmpx = static_cast<float>(global.x) - pose.x;
    const float tmpy = static_cast<float>(global.y) - pose.y;
    const double a = static_cast<double>(pose.theta) / _180_D_PI;
    const double ca = std::cos(a);
    const double sa = std::sin(a);
    const double X = static_cast<double>(tmpx) * ca + static_cast<double>(tmpy) * sa;
    const double Y = -static_cast<double>(tmpx) * sa + static_cast<double>(tmpy) * ca;
    return cv::Point_<int>(static_cast<int>(X), static_cast<int>(Y));
}

cv::Point_<int> GridLocaltoMapIndex(cv::Point_<int> girdLocal, location_t pose, int map_grid_size) {
    const cv::Point_<int> gridPose = toGrid(pose, map_grid_size);
    // Product in double, then single-precision trigonometry of the narrowed angle.
    const float theta = static_cast<float>(static_cast<double>(pose.theta) * degree2radian);
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    const float gx = static_cast<float>(girdLocal.x);
    const float gy = static_cast<float>(girdLocal.y);
    const float x = gx * c - gy * s + static_cast<float>(gridPose.x);
    const float y = gx * s + gy * c + static_cast<float>(gridPose.y);
    return cv::Point_<int>(NearestCell(x), NearestCell(y));
}

cv::Point_<int> PhyLocaltoMapIndex(cv::Point_<int> local, location_t pose, int map_grid_size) {
    return GridLocaltoMapIndex(toGrid(local, map_grid_size), pose, map_grid_size);
}
