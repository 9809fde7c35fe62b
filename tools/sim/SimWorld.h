// The simulated robot's world: walls and boxes its body meets and its distance sensors see,
// floor that ends (edges) and ramps that lift a wheel, read from a plain-text file; the body
// it drives; and the geometry between them. Pure: no clock, no descriptor, no globals.
//
// Frame: millimetres and degrees, x forward from the simulator's origin, y to the left,
// headings counter-clockwise. Body points (sensors, cliff points, wheels) are in the robot's
// frame: x forward from its centre, y to its left.
#ifndef SIMWORLD_H
#define SIMWORLD_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "SensorText.h"

struct WorldPoint {
    double x, y;
};

struct WorldSegment {
    WorldPoint a, b;
};

// A closed polygon: the last point joins the first.
using WorldPolygon = std::vector<WorldPoint>;

struct WorldPose {
    double x, y, heading_deg;
};

// A solid box: centre, its size along its own x axis (which points along `heading_deg`) and
// across it, and its four corners.
struct WorldBox {
    double x, y, width, depth, heading_deg;
    WorldPolygon corners;
};

enum { WORLD_LEFT = 0, WORLD_RIGHT = 1 };
// The cliff points in the order of their SEN1 bits 0 to 3 (SEN1_DROP_FRONT_LEFT ...).
enum { WORLD_FRONT_LEFT = 0, WORLD_FRONT_RIGHT, WORLD_REAR_LEFT, WORLD_REAR_RIGHT };

// The body touches an obstacle when its edge is this close to it.
constexpr double WORLD_TOUCH_MM = 1.0;
// A contact within this angle of straight ahead or behind presses both sides.
constexpr double WORLD_BOTH_SIDES_DEG = 10.0;

// Defaults of the body, when the world file does not say.
constexpr double WORLD_DEFAULT_RADIUS_MM = 100.0;
constexpr WorldPose WORLD_DEFAULT_SENSOR_LEFT = {80.0, 40.0, 15.0};
constexpr WorldPose WORLD_DEFAULT_SENSOR_RIGHT = {80.0, -40.0, -15.0};
constexpr WorldPoint WORLD_DEFAULT_CLIFF[4] = {{70, 55}, {70, -55}, {-70, 55}, {-70, -55}};
constexpr double WORLD_DEFAULT_TRACK_MM = 160.0;  // between the wheels' contact points

struct SimWorld {
    WorldPose start;
    std::vector<WorldSegment> walls;
    std::vector<WorldBox> boxes;
    std::vector<WorldPolygon> edges;  // floor; with none, the floor has no end
    std::vector<WorldPolygon> ramps;  // a wheel on one is lifted
    double radius_mm;
    WorldPose sensors[2];  // WORLD_LEFT, WORLD_RIGHT
    WorldPoint cliffs[4];  // WORLD_FRONT_LEFT ...
    double track_mm;
    // What bodies and rays meet: the walls and every side of every box.
    std::vector<WorldSegment> solid;
};

// Empty floor without end, the default body, start at the origin.
void WorldDefaults(SimWorld& w);

// Reads a world. Lines hold one item each; `#` starts a comment:
//   start X Y HEADING | wall X1 Y1 X2 Y2 | box X Y WIDTH DEPTH HEADING |
//   edge X1 Y1 X2 Y2 X3 Y3 ... | ramp X1 Y1 X2 Y2 X3 Y3 ... | robot RADIUS |
//   sensor left|right X Y HEADING | cliff front-left|front-right|rear-left|rear-right X Y |
//   track MM
// 0 with `w` set; 1 with `err` as "NAME:LINE: why" for the first bad line, `w` untouched.
int ParseWorld(std::istream& in, const std::string& name, SimWorld& w, std::string& err);
// The same from a file; `err` also for a file that cannot be read.
int LoadWorld(const std::string& path, SimWorld& w, std::string& err);

// Geometry.

// A body point in the world for the robot at `pose`.
WorldPoint BodyToWorld(const WorldPose& pose, WorldPoint local);
// Distance from `p` to the segment, and its nearest point there.
double SegmentDistance(WorldPoint p, const WorldSegment& s, WorldPoint* nearest = nullptr);
// Whether `p` lies inside the polygon (even-odd rule; a point on its border may go either way).
bool InsidePolygon(const WorldPolygon& poly, WorldPoint p);
// Distance from `p` to the polygon's border.
double BorderDistance(const WorldPolygon& poly, WorldPoint p);
// Distance along the ray from `from` in direction `heading_deg` to the first segment it meets;
// infinite when it meets none.
double CastRay(const std::vector<WorldSegment>& segs, WorldPoint from, double heading_deg);

// The nearest solid to a body centre: the distance from the centre to it (negative inside a
// box: minus the way out), and the point.
struct WorldContact {
    double distance;
    WorldPoint at;
};
WorldContact NearestSolid(const SimWorld& w, WorldPoint centre);

// What the distance sensor `side` sees from `pose`: millimetres from the sensor, infinite for
// nothing.
double SensorRangeMm(const SimWorld& w, const WorldPose& pose, int side);

// The SEN1 bits the world sets for the robot at `pose`.
uint8_t WorldSen1(const SimWorld& w, const WorldPose& pose);

// Whether a step of the body from `from` to `to` is allowed, and what it runs into.
struct WorldStep {
    bool allowed;         // the body may take the step
    uint8_t abort_state;  // 0, or the ME_STATE_ABORT2..4 that ends the motion
    uint8_t sen1;         // with an abort state, the world's bits after the step (or where
                          // it was refused); 0 otherwise, when the step changes nothing
};
// A step is refused when it would press the body into a solid, or take a cliff point that
// already sees a drop further from the floor, or a lifted wheel further onto its ramp. A step
// that brings a new cliff point over a drop or a new wheel onto a ramp is taken, and ends the
// motion all the same.
WorldStep WorldStepCheck(const SimWorld& w, const WorldPose& from, const WorldPose& to);

#endif
