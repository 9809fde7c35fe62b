/*
 * Reads a room from text and answers what a round robot at a given pose would sense there and
 * whether it may take a step. ParseWorld starts from the defaults, adds the items line by line,
 * then joins box sides and walls into `solid`, which the ray, contact and step checks work on; a
 * world filled any other way needs that list too. The queries only read the world, so they can be
 * asked in any order. Lengths are millimetres and headings degrees, counter-clockwise from the x
 * axis; in the body's own frame x points ahead and y to the left.
 */
#include "SimWorld.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "COM_Protocol.h"
#include "NumberText.h"

namespace {

constexpr double WORLD_PI = 3.14159265358979323846;
// Coordinates beyond a kilometre are a typing error, not a room.
constexpr double WORLD_MAX_MM = 1e6;
// A depth that grows by less than this is rounding, not a step further.
constexpr double DEPTH_EPS_MM = 1e-6;

double Rad(double deg) {
    return deg * WORLD_PI / 180.0;
}

// Positive when b lies counter-clockwise of a, 0 when the two are parallel.
double Cross(double ax, double ay, double bx, double by) {
    return ax * by - ay * bx;
}

// The shoelace sum: half the total of the cross products of neighbouring corners. It is positive
// for counter-clockwise corners and negative for clockwise ones, so a caller after the size takes
// the absolute value. The square 0 0, 10 0, 10 10, 0 10 sums to 200 and gives 100.
double PolygonArea(const WorldPolygon& p) {
    double a = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const WorldPoint& u = p[i];
        const WorldPoint& v = p[(i + 1) % p.size()];
        a += Cross(u.x, u.y, v.x, v.y);
    }
    return a / 2;
}

// Corners go round in order, since AddSides joins each to the next. Width runs along the box's own
// x axis: a box at 1000 0 of 400 by 200 with heading 90 has its first corner at 900 200.
WorldPolygon BoxCorners(double x, double y, double width, double depth, double heading_deg) {
    const WorldPose centre{x, y, heading_deg};
    const double hw = width / 2, hd = depth / 2;
    return {BodyToWorld(centre, {hw, hd}), BodyToWorld(centre, {-hw, hd}),
            BodyToWorld(centre, {-hw, -hd}), BodyToWorld(centre, {hw, -hd})};
}

void AddSides(const WorldPolygon& p, std::vector<WorldSegment>& out) {
    for (size_t i = 0; i < p.size(); ++i) out.push_back({p[i], p[(i + 1) % p.size()]});
}

// How far a point off the floor lies from it (0 on the floor, or with no edges at all).
double DropDepth(const SimWorld& w, WorldPoint p) {
    // Several edges make one floor together: being inside any of them is enough. Off all of them
    // the nearest border counts, so 30 mm from one and 50 mm from another is a depth of 30.
    if (w.edges.empty()) return 0;
    double d = std::numeric_limits<double>::infinity();
    for (const WorldPolygon& e : w.edges) {
        if (InsidePolygon(e, p)) return 0;
        d = std::min(d, BorderDistance(e, p));
    }
    return d;
}

// How far onto the ramps a wheel stands (0 off them).
double LiftDepth(const SimWorld& w, WorldPoint p) {
    // Where ramps overlap, the one the point is deepest in counts.
    double d = 0;
    for (const WorldPolygon& r : w.ramps)
        if (InsidePolygon(r, p)) d = std::max(d, BorderDistance(r, p));
    return d;
}

// Asked separately from LiftDepth, because a wheel right on a ramp's border can be on it with a
// depth of 0.
bool OnRamp(const SimWorld& w, WorldPoint p) {
    for (const WorldPolygon& r : w.ramps)
        if (InsidePolygon(r, p)) return true;
    return false;
}

WorldPoint WheelPoint(const SimWorld& w, int side) {
    return WorldPoint{0.0, side == WORLD_LEFT ? w.track_mm / 2 : -w.track_mm / 2};
}

// The compact bits of a contact at `at` for the robot at `pose`.
uint8_t ContactSides(const WorldPose& pose, WorldPoint at) {
    // Turns the offset into the body's frame, the reverse of BodyToWorld, and takes its bearing: 0
    // ahead, positive to the left. Folding at 90 degrees treats front and rear alike, so a bearing
    // of 170 is 10 off the axis. Near the axis both sides report, elsewhere the side the contact
    // lies on.
    const double h = Rad(pose.heading_deg);
    const double dx = at.x - pose.x, dy = at.y - pose.y;
    const double fwd = dx * std::cos(h) + dy * std::sin(h);
    const double left = -dx * std::sin(h) + dy * std::cos(h);
    const double bearing = std::atan2(left, fwd) * 180.0 / WORLD_PI;
    const double off_axis = std::min(std::fabs(bearing), 180.0 - std::fabs(bearing));
    if (off_axis <= WORLD_BOTH_SIDES_DEG) return SEN1_COMPACT_LEFT | SEN1_COMPACT_RIGHT;
    return bearing > 0 ? SEN1_COMPACT_LEFT : SEN1_COMPACT_RIGHT;
}

// The line's numbers after its keyword, each within WORLD_MAX_MM.
bool Numbers(const std::vector<std::string>& tok, size_t from, std::vector<double>& out,
             std::string& why) {
    // On a bad word out holds the numbers before it; callers use it only after a true return.
    out.clear();
    for (size_t i = from; i < tok.size(); ++i) {
        double v = 0;
        if (ParseReal(tok[i], -WORLD_MAX_MM, WORLD_MAX_MM, v) != NUMBER_OK) {
            why = "\"" + tok[i] + "\" is not a number within +-1000000";
            return false;
        }
        out.push_back(v);
    }
    return true;
}

std::string Count(size_t n, const char* what) {
    return std::to_string(n) + " " + what;
}

// One item into `w`; false with `why`.
bool ParseItem(const std::vector<std::string>& tok, SimWorld& w, std::string& why) {
    // Needs at least one word in tok. An item is stored only once its own checks have passed;
    // rules between items wait for the end of ParseWorld, since the lines may come in any order.
    const std::string& key = tok[0];
    std::vector<double> v;
    // names is how many words after the keyword are not numbers: "sensor left 80 30 0" has 4
    // values, less 1 name makes the 3 numbers wanted. On success the numbers are in v.
    auto want = [&](size_t n, size_t names, const char* form) {
        if (tok.size() - 1 - names != n) {
            why = key + " takes " + form + ", not " + Count(tok.size() - 1, "values");
            return false;
        }
        return Numbers(tok, 1 + names, v, why);
    };
    if (key == "start") {
        if (!want(3, 0, "X Y HEADING")) return false;
        w.start = WorldPose{v[0], v[1], v[2]};
    } else if (key == "wall") {
        if (!want(4, 0, "X1 Y1 X2 Y2")) return false;
        // A wall of no length has no direction, so CastRay would skip it as parallel and no sensor
        // would see it.
        if (v[0] == v[2] && v[1] == v[3]) {
            why = "a wall needs two different ends";
            return false;
        }
        w.walls.push_back({{v[0], v[1]}, {v[2], v[3]}});
    } else if (key == "box") {
        if (!want(5, 0, "X Y WIDTH DEPTH HEADING")) return false;
        if (v[2] <= 0 || v[3] <= 0) {
            why = "a box needs a width and a depth above 0";
            return false;
        }
        w.boxes.push_back({v[0], v[1], v[2], v[3], v[4], BoxCorners(v[0], v[1], v[2], v[3], v[4])});
    } else if (key == "edge" || key == "ramp") {
        const size_t n = tok.size() - 1;
        // Corners come in pairs and a polygon needs three, so 6, 8, 10 and so on pass and 7 does
        // not.
        if (n < 6 || n % 2 != 0) {
            why = key + " takes the corners X1 Y1 X2 Y2 X3 Y3 ..., three or more, not " +
                  Count(n, "values");
            return false;
        }
        if (!Numbers(tok, 1, v, why)) return false;
        WorldPolygon p;
        for (size_t i = 0; i < v.size(); i += 2) p.push_back({v[i], v[i + 1]});
        // Corners on one line span no area, and hardly any point would count as inside. The limit
        // is one square millimetre.
        if (std::fabs(PolygonArea(p)) < 1.0) {
            why = "the " + key + "'s corners enclose no area";
            return false;
        }
        (key == "edge" ? w.edges : w.ramps).push_back(p);
    } else if (key == "robot") {
        if (!want(1, 0, "RADIUS")) return false;
        if (v[0] < 10 || v[0] > 1000) {
            why = "the robot's radius must lie within 10..1000 mm";
            return false;
        }
        w.radius_mm = v[0];
    } else if (key == "track") {
        if (!want(1, 0, "MM")) return false;
        if (v[0] <= 0) {
            why = "the wheel track must be above 0";
            return false;
        }
        w.track_mm = v[0];
    } else if (key == "sensor") {
        if (tok.size() < 2 || (tok[1] != "left" && tok[1] != "right")) {
            why = "sensor takes left or right, then X Y HEADING";
            return false;
        }
        if (!want(3, 1, "left|right X Y HEADING")) return false;
        w.sensors[tok[1] == "left" ? WORLD_LEFT : WORLD_RIGHT] = WorldPose{v[0], v[1], v[2]};
    } else if (key == "cliff") {
        // This order is the index into cliffs. WorldSen1 shifts its drop bit by the same index and
        // ParseWorld lists its corner names alike, so the three must change together.
        static const char* const names[4] = {"front-left", "front-right", "rear-left",
                                             "rear-right"};
        int which = -1;
        // The size test keeps a lone "cliff" from reading a second word that is not there; which
        // stays -1 and the item is refused.
        for (int i = 0; i < 4 && tok.size() >= 2; ++i)
            if (tok[1] == names[i]) which = i;
        if (which < 0) {
            why = "cliff takes front-left, front-right, rear-left or rear-right, then X Y";
            return false;
        }
        if (!want(2, 1, "a corner name, then X Y")) return false;
        w.cliffs[which] = WorldPoint{v[0], v[1]};
    } else {
        why = "unknown item \"" + key + "\"";
        return false;
    }
    return true;
}

// The key under which an item may appear only once, or "" for a repeatable one.
std::string OnceKey(const std::vector<std::string>& tok) {
    // The second word is part of the key, so one left and one right sensor may stand together but
    // two left ones may not. A lone "sensor" or "cliff" gets no key and is left for ParseItem to
    // refuse.
    const std::string& k = tok[0];
    if (k == "start" || k == "robot" || k == "track") return k;
    if ((k == "sensor" || k == "cliff") && tok.size() >= 2) return k + " " + tok[1];
    return "";
}

}  // namespace

void WorldDefaults(SimWorld& w) {
    // Also empties the lists of walls, boxes, edges and ramps, so nothing of an earlier world
    // stays.
    w = SimWorld{};
    w.start = WorldPose{0, 0, 0};
    w.radius_mm = WORLD_DEFAULT_RADIUS_MM;
    w.sensors[WORLD_LEFT] = WORLD_DEFAULT_SENSOR_LEFT;
    w.sensors[WORLD_RIGHT] = WORLD_DEFAULT_SENSOR_RIGHT;
    for (int i = 0; i < 4; ++i) w.cliffs[i] = WORLD_DEFAULT_CLIFF[i];
    w.track_mm = WORLD_DEFAULT_TRACK_MM;
}

int ParseWorld(std::istream& in, const std::string& name, SimWorld& out, std::string& err) {
    // Built in a local world and copied to out at the very end: on a failure the caller's world is
    // unchanged and err says where and why.
    SimWorld w;
    WorldDefaults(w);
    // Serves twice: to find repeated items, and to give the checks after the loop a line to point
    // at.
    std::map<std::string, int> first_line;
    std::string line;
    int n = 0;
    auto fail = [&](int at, const std::string& why) {
        err = name + ":" + std::to_string(at) + ": " + why;
        return 1;
    };
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number in a message matches the one an
        // editor shows.
        ++n;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> tok;
        for (std::string t; words >> t;) tok.push_back(t);
        if (tok.empty()) continue;
        const std::string once = OnceKey(tok);
        if (!once.empty()) {
            const auto it = first_line.find(once);
            if (it != first_line.end())
                return fail(
                    n, once + " given twice (first on line " + std::to_string(it->second) + ")");
            first_line[once] = n;
        }
        std::string why;
        if (!ParseItem(tok, w, why)) return fail(n, why);
    }
    // getline stops the loop at the end of the file and on a read error alike; without this test a
    // half-read room would pass as complete.
    if (in.bad()) {
        err = name + ": read error";
        return 1;
    }
    // The body must hold what it carries, and must not start where it cannot be.
    const auto at = [&](const char* key) {
        const auto it = first_line.find(key);
        return it == first_line.end() ? 0 : it->second;
    };
    const int robot_line = at("robot");
    // The wheels stand half a track to each side of the centre: with a radius of 150 a track of
    // 300 is refused and 299 passes. If the track is a default, the robot line is blamed, as its
    // radius is what made it too wide.
    if (w.track_mm >= 2 * w.radius_mm)
        return fail(at("track") != 0 ? at("track") : robot_line,
                    "the wheel track must be narrower than the body (" +
                        std::to_string(static_cast<int>(2 * w.radius_mm)) + " mm)");
    // Spelled like the keys of OnceKey, so first_line can be asked with them; the + 6 below skips
    // "cliff " for the message.
    static const char* const corner[4] = {"cliff front-left", "cliff front-right",
                                          "cliff rear-left", "cliff rear-right"};
    for (int i = 0; i < 4; ++i)
        if (std::hypot(w.cliffs[i].x, w.cliffs[i].y) > w.radius_mm)
            return fail(at(corner[i]) != 0 ? at(corner[i]) : robot_line,
                        std::string(corner[i] + 6) + " point lies outside the body");
    // Must come before the start checks, which measure against solid and would find an empty room
    // without it.
    for (const WorldBox& b : w.boxes) AddSides(b.corners, w.solid);
    w.solid.insert(w.solid.end(), w.walls.begin(), w.walls.end());
    const int start_line = at("start");
    if (NearestSolid(w, {w.start.x, w.start.y}).distance < w.radius_mm)
        return fail(start_line, "the robot's body at the start overlaps a wall or a box");
    if ((WorldSen1(w, w.start) & 0x0F) != 0)
        return fail(start_line,
                    "the start is over a drop: no edge encloses the robot's "
                    "cliff points");
    out = w;
    return 0;
}

int LoadWorld(const std::string& path, SimWorld& w, std::string& err) {
    std::ifstream in(path);
    if (!in) {
        err = path + ": cannot be read";
        return 1;
    }
    return ParseWorld(in, path, w, err);
}

// Turns first, then shifts. For a pose at 100 0 with heading 90, the point 50 ahead and 20 to the
// left lands at 80 50.
WorldPoint BodyToWorld(const WorldPose& pose, WorldPoint local) {
    const double h = Rad(pose.heading_deg);
    const double c = std::cos(h), s = std::sin(h);
    return WorldPoint{pose.x + c * local.x - s * local.y, pose.y + s * local.x + c * local.y};
}

double SegmentDistance(WorldPoint p, const WorldSegment& s, WorldPoint* nearest) {
    const double dx = s.b.x - s.a.x, dy = s.b.y - s.a.y;
    const double len2 = dx * dx + dy * dy;
    // t is where the foot of the perpendicular falls along the segment, clamped so that it stays
    // between the ends. For 0 0 to 100 0 and the point 130 40, t is 1.3, cut to 1, and the
    // distance to 100 0 is 50. A segment of no length is measured from its first end.
    double t = len2 > 0 ? ((p.x - s.a.x) * dx + (p.y - s.a.y) * dy) / len2 : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    const WorldPoint q{s.a.x + t * dx, s.a.y + t * dy};
    if (nearest != nullptr) *nearest = q;
    return std::hypot(p.x - q.x, p.y - q.y);
}

bool InsidePolygon(const WorldPolygon& poly, WorldPoint p) {
    bool inside = false;
    // Counts the sides crossed on the way from p towards +x; an odd count is inside, whichever way
    // the corners run. Comparing with > on both ends counts a corner at p's height consistently
    // and drops level sides, so the division is never by zero. A point exactly on the border may
    // come out either way.
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const WorldPoint& a = poly[i];
        const WorldPoint& b = poly[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x)
            inside = !inside;
    }
    return inside;
}

double BorderDistance(const WorldPolygon& poly, WorldPoint p) {
    // Without a sign: the same for a point 5 mm inside as for one 5 mm outside, so callers that
    // care ask InsidePolygon as well.
    double d = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < poly.size(); ++i)
        d = std::min(d, SegmentDistance(p, {poly[i], poly[(i + 1) % poly.size()]}));
    return d;
}

double CastRay(const std::vector<WorldSegment>& segs, WorldPoint from, double heading_deg) {
    // Solves from + t * ray = a + u * side for each segment and keeps the smallest t. The ray has
    // length 1, so t is in millimetres. From 0 0 with heading 0 at a wall from 500 -100 to 500
    // 100, denom is 200, t 500 and u 0.5: a hit at 500. Without a hit the result is infinity.
    const double h = Rad(heading_deg);
    const double rx = std::cos(h), ry = std::sin(h);
    double best = std::numeric_limits<double>::infinity();
    for (const WorldSegment& s : segs) {
        const double sx = s.b.x - s.a.x, sy = s.b.y - s.a.y;
        const double denom = Cross(rx, ry, sx, sy);
        if (denom == 0) continue;  // parallel: a wall seen edge-on hides nothing
        const double qx = s.a.x - from.x, qy = s.a.y - from.y;
        const double t = Cross(qx, qy, sx, sy) / denom;  // along the ray
        const double u = Cross(qx, qy, rx, ry) / denom;  // along the segment
        if (t >= 0 && u >= 0 && u <= 1 && t < best) best = t;
    }
    return best;
}

WorldContact NearestSolid(const SimWorld& w, WorldPoint centre) {
    // Starts at infinity, so in a room without solids the body is clear everywhere.
    WorldContact c{std::numeric_limits<double>::infinity(), centre};
    for (const WorldSegment& s : w.solid) {
        WorldPoint q{};
        const double d = SegmentDistance(centre, s, &q);
        if (d < c.distance) c = WorldContact{d, q};
    }
    for (const WorldBox& b : w.boxes)
        if (InsidePolygon(b.corners, centre)) c.distance = -c.distance;
    return c;
}

double SensorRangeMm(const SimWorld& w, const WorldPose& pose, int side) {
    // The sensor's place and heading are given in the body's frame: the place goes through
    // BodyToWorld, the headings simply add up. The range counts from the sensor, not from the
    // robot's centre.
    const WorldPose& m = w.sensors[side];
    return CastRay(w.solid, BodyToWorld(pose, {m.x, m.y}), pose.heading_deg + m.heading_deg);
}

uint8_t WorldSen1(const SimWorld& w, const WorldPose& pose) {
    uint8_t bits = 0;
    if (!w.edges.empty())
        for (int i = 0; i < 4; ++i)
            if (DropDepth(w, BodyToWorld(pose, w.cliffs[i])) > 0)
                bits |= static_cast<uint8_t>(SEN1_DROP_FRONT_LEFT << i);
    if (OnRamp(w, BodyToWorld(pose, WheelPoint(w, WORLD_LEFT)))) bits |= SEN1_SUSPEND_LEFT;
    if (OnRamp(w, BodyToWorld(pose, WheelPoint(w, WORLD_RIGHT)))) bits |= SEN1_SUSPEND_RIGHT;
    const WorldPoint centre{pose.x, pose.y};
    for (const WorldSegment& s : w.solid) {
        WorldPoint q{};
        // The margin makes a body standing just short of a solid report the contact. Each segment
        // within reach adds its own bits, so a wall on either side sets both.
        if (SegmentDistance(centre, s, &q) < w.radius_mm + WORLD_TOUCH_MM)
            bits |= ContactSides(pose, q);
    }
    return bits;
}

// A drop or ramp just entered lets the step through and reports the abort; only going deeper is
// refused, so the robot can still back out. A cliff point going from 0 to 3 mm is allowed with
// ME_STATE_ABORT2, 3 to 5 is refused, and 5 to 2 is allowed without an abort.
WorldStep WorldStepCheck(const SimWorld& w, const WorldPose& from, const WorldPose& to) {
    bool refuse_drop = false, new_drop = false, refuse_lift = false, new_lift = false;
    for (int i = 0; i < 4; ++i) {
        const double before = DropDepth(w, BodyToWorld(from, w.cliffs[i]));
        const double after = DropDepth(w, BodyToWorld(to, w.cliffs[i]));
        if (after > 0 && before > 0 && after > before + DEPTH_EPS_MM) refuse_drop = true;
        if (after > 0 && before == 0) new_drop = true;
    }
    // Counts from one side to the other, so WORLD_LEFT and WORLD_RIGHT must be neighbouring
    // numbers in this order.
    for (int side = WORLD_LEFT; side <= WORLD_RIGHT; ++side) {
        const WorldPoint wheel = WheelPoint(w, side);
        const bool was = OnRamp(w, BodyToWorld(from, wheel));
        const bool is = OnRamp(w, BodyToWorld(to, wheel));
        if (was && is &&
            LiftDepth(w, BodyToWorld(to, wheel)) >
                LiftDepth(w, BodyToWorld(from, wheel)) + DEPTH_EPS_MM)
            refuse_lift = true;
        if (is && !was) new_lift = true;
    }
    // A turn on the spot leaves the disc where it was; where the body stays clear the way it
    // came from does not matter: most steps end here.
    const bool moved = to.x != from.x || to.y != from.y;
    const WorldContact c_to =
        moved ? NearestSolid(w, {to.x, to.y}) : WorldContact{w.radius_mm, {to.x, to.y}};
    // Unlike a drop, a solid stops the step that would first overlap it. With a radius of 150,
    // going from 160 to 148 is refused, while 140 to 145 is allowed because it leads out.
    const bool refuse_solid =
        moved && c_to.distance < w.radius_mm &&
        c_to.distance < NearestSolid(w, {from.x, from.y}).distance - DEPTH_EPS_MM;

    WorldStep r{};
    r.allowed = !(refuse_drop || refuse_lift || refuse_solid);
    // Refusals come before new entries: a refused step is not carried out, so a drop it would have
    // newly reached does not count. Within each group a drop outranks a ramp, and a ramp a solid.
    r.abort_state = refuse_drop    ? ME_STATE_ABORT2
                    : refuse_lift  ? ME_STATE_ABORT3
                    : refuse_solid ? ME_STATE_ABORT4
                    : new_drop     ? ME_STATE_ABORT2
                    : new_lift     ? ME_STATE_ABORT3
                                   : 0;
    // Leaves sen1 at 0 whatever the pose touches; a caller that wants the bits without an abort
    // asks WorldSen1.
    if (r.abort_state == 0) return r;
    // The bits are those of the pose the robot ends up in: the new one if the step is allowed,
    // else the old one.
    r.sen1 = WorldSen1(w, r.allowed ? to : from);
    // From the old pose the solid may still be out of touching range, so the contact that stopped
    // the step is added, seen from there.
    if (refuse_solid) r.sen1 |= ContactSides(from, c_to.at);
    return r;
}
