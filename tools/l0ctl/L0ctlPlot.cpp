/*
 * Draws the result of a goto run as one self-contained SVG picture, and reads the simulator's
 * track file that can be laid over it. ReadTrueTrack turns lines of text into poses; WriteGotoSvg
 * takes them with the goals, the result and, if there is one, the simulated world. The writer
 * first finds the bounds of what it will draw, then fixes a single scale and the page size, and
 * only then writes elements. Since SVG paints in document order, the order of the blocks decides
 * what covers what: grid, world, tracks, marks, legend, final text.
 */
#include "L0ctlPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "DeadReckon.h"
#include "StateJson.h"

namespace {

// Goes through the input once and appends to a separate string, so the ampersand of an inserted
// entity is not escaped again. Text that comes from outside the drawing code, such as the result's
// message, must pass through here or a "<" in it would break the document.
std::string XmlText(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Heading difference folded into (-180, 180].
double HeadingError(double a, double b) {
    // fmod keeps the sign of its first argument and stays within 360 either way, so one correction
    // is enough: 350 against 10 gives 340, then -20. Exactly -180 becomes 180, which gives
    // opposite headings a single value.
    double d = std::fmod(a - b, 360.0);
    if (d > 180) d -= 360;
    if (d <= -180) d += 360;
    return d;
}

}  // namespace

// Clears `out` first and fills it line by line. When a bad line makes it return false, `out` still
// holds the points before that line, so use it only after true, which also promises at least one
// point.
bool ReadTrueTrack(std::istream& in, std::vector<pose_t>& out, std::string& err) {
    out.clear();
    std::string line;
    // n counts blank and comment lines too, so the number in the error matches the line an editor
    // shows.
    for (int n = 1; std::getline(in, line); ++n) {
        // The carriage return is in the set so that an empty line from a file with CRLF endings
        // counts as blank.
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream fields(line);
        double t = 0, x = 0, y = 0, h = 0;
        // Then the two distance readings, which a plot does not need.
        unsigned left = 0, right = 0;
        std::string extra;
        // The time is read to check the line's form and then dropped; only the position and
        // heading go into the pose.
        const bool pose = static_cast<bool>(fields >> t >> x >> y >> h);
        // Skipping white space and testing for the end tells whether anything follows the heading.
        // The readings are thus optional, but once something is there both must parse.
        const bool readings = pose && !(fields >> std::ws).eof();
        // Accepts exactly four or six fields: a fifth alone fails at `right`, and a seventh is
        // caught by `extra`. A bad line is forgiven only if getline hit the end of the file before
        // a newline; with a newline behind it, even the last line is an error.
        if (!pose || (readings && !(fields >> left >> right)) || (fields >> extra) ||
            !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(h)) {
            // A last line without its end: the file is still being written.
            if (in.eof()) break;
            err = "line " + std::to_string(n) +
                  " is not \"t_s x_mm y_mm heading_deg [left_raw right_raw]\": " + line;
            return false;
        }
        out.push_back(pose_t{static_cast<float>(x), static_cast<float>(y), static_cast<float>(h)});
    }
    // Also reached when the file has only comments, or only one unfinished line, so that the
    // caller need not handle an empty track after success.
    if (out.empty()) {
        err = "no points";
        return false;
    }
    return true;
}

namespace {

// Tick spacing of 1, 2 or 5 times a power of ten, so that `span` gets about `want` ticks.
double NiceStep(double span, int want) {
    // The span must be above 0 for the logarithm. For a span of 1000 and 8 ticks, raw is 125 and p
    // is 100; 1 x 100 is too small, so the step becomes 200 and the span gets five intervals.
    const double raw = span / want;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    // By arithmetic 10 x p is at least raw, so the loop returns; only rounding in log10 or pow can
    // lead here, and the value is then still a usable step.
    return 10 * p;
}

// The drawing and the legend take their colours from these constants, so a change here keeps both
// in step. The path's colour also marks travel direction and stops, the true track's the start
// ring and body, and the goals' the abort cross.
const char* const PATH_COLOUR = "#1f77b4";
const char* const TRUE_COLOUR = "#2ca02c";
const char* const GOAL_COLOUR = "#d62728";
// The simulator's world: the floor and its edge, ramps, and what the body meets.
const char* const FLOOR_FILL = "#f3ead7";
const char* const EDGE_COLOUR = "#8c6d3f";
const char* const RAMP_FILL = "#fbd59a";
const char* const RAMP_COLOUR = "#d98a0b";
const char* const BOX_FILL = "#b0b0b0";
// Shared by the outlines of boxes and by walls, the things that stop the body.
const char* const SOLID_COLOUR = "#444";

}  // namespace

// Needs nothing but a start and an end in `res`: path, goals, track and reached flags may be
// empty, and `world` may be null. Coordinates come in as millimetres with y upwards and leave as
// pixels with y downwards.
void WriteGotoSvg(std::ostream& os, const std::vector<pose_t>& goals, const GotoResult& res,
                  const std::vector<pose_t>& true_track, const SimWorld* world) {
    // Bounds over everything drawn, at least 200 mm across, with a margin.
    double minx = 1e300, maxx = -1e300, miny = 1e300, maxy = -1e300;
    // The limits start out inverted, so the first point sets all four. Start and end are added
    // unconditionally, so the limits are real numbers before they are used.
    auto grow = [&](const pose_t& p) {
        minx = std::min(minx, static_cast<double>(p.x));
        maxx = std::max(maxx, static_cast<double>(p.x));
        miny = std::min(miny, static_cast<double>(p.y));
        maxy = std::max(maxy, static_cast<double>(p.y));
    };
    grow(res.start);
    grow(res.end);
    for (const pose_t& p : res.path) grow(p);
    for (const pose_t& p : goals) grow(p);
    for (const pose_t& p : true_track) grow(p);
    // The abort pose counts only when the run was aborted; otherwise it could stretch the picture
    // towards a point that is not drawn.
    if (res.aborted) grow(res.abort_pose);
    if (world != nullptr) {
        // Lets world points use the same function as poses. The heading of 0 is a filler that grow
        // does not read.
        auto grow_at = [&](const WorldPoint& q) {
            grow(pose_t{static_cast<float>(q.x), static_cast<float>(q.y), 0});
        };
        // Walls and boxes are drawn from their own lists further down but enter the bounds only
        // through `solid`, so their sides have to be in it to be sure of lying inside the frame.
        for (const WorldSegment& w : world->solid) {
            grow_at(w.a);
            grow_at(w.b);
        }
        for (const std::vector<WorldPolygon>* set : {&world->edges, &world->ramps})
            for (const WorldPolygon& poly : *set)
                for (const WorldPoint& q : poly) grow_at(q);
    }
    // Takes the largest of three margins per side: 12 % of the span, half of what is missing to
    // 200 mm, and 40 mm. A span of 0 gets 100 on each side, 150 gets 40, and 1000 gets 120. The
    // result is above 0, which the divisions for the scale need.
    auto pad = [](double& lo, double& hi) {
        const double p = std::max({(hi - lo) * 0.12, (200.0 - (hi - lo)) / 2, 40.0});
        lo -= p;
        hi += p;
    };
    pad(minx, maxx);
    pad(miny, maxy);
    // One scale for both axes: the larger span fills its side of the plot area, and the other
    // side is widened to a readable size around its content.
    const double max_w = 640, max_h = 560, min_side = 260;
    // Pixels per millimetre, the smaller of the two fits, so that angles and circles are not
    // distorted. A padded area of 1240 by 200 mm allows 0.516 across and 2.8 upwards, and 0.516 is
    // taken.
    const double scale = std::min(max_w / (maxx - minx), max_h / (maxy - miny));
    auto widen = [&](double& lo, double& hi) {
        // In that example 200 mm would be only 103 pixels high. 260 pixels are about 504 mm, so
        // roughly 152 mm are added above and below. The scale stays as it is, since 260 is less
        // than either maximum side.
        const double missing = min_side / scale - (hi - lo);
        if (missing > 0) {
            lo -= missing / 2;
            hi += missing / 2;
        }
    };
    widen(minx, maxx);
    widen(miny, maxy);
    const double pw = (maxx - minx) * scale, ph = (maxy - miny) * scale;
    const double left = 80, top = 56, legend_w = 250;

    // The final errors, written under the plot.
    std::vector<std::string> lines;
    // The lines are collected before anything is written because their number goes into the page
    // height, which the opening tag needs.
    lines.push_back("end (dead reckoning): x " + FixedDecimals(res.end.x, 1) + " mm, y " +
                    FixedDecimals(res.end.y, 1) + " mm, heading " +
                    FixedDecimals(res.end.theta, 2) + " deg");
    if (!goals.empty()) {
        // The goal aimed at last: the first one missed, or the last one.
        size_t g = goals.size() - 1;
        for (size_t i = 0; i < res.reached.size(); ++i)
            if (!res.reached[i]) {
                // With goals 1 to 3 and only the first reached, g stops at 1 and the text names
                // goal 2, since goals are numbered from 1 for the reader.
                g = i;
                break;
            }
        const pose_t& aim = goals[g];
        // The heading error is folded before its sign is dropped: an end at 179 degrees against a
        // goal at -179 is 2 degrees off, not 358.
        lines.push_back(
            "error to goal " + std::to_string(g + 1) + ": " +
            FixedDecimals(std::hypot(res.end.x - aim.x, res.end.y - aim.y), 1) + " mm, " +
            FixedDecimals(std::fabs(HeadingError(res.end.theta, aim.theta)), 2) + " deg");
    }
    // The track's last point is taken as the place where the robot really stopped, and the
    // difference from res.end is the drift of dead reckoning over the run.
    if (!true_track.empty()) {
        const pose_t& t = true_track.back();
        lines.push_back("true end: x " + FixedDecimals(t.x, 1) + " mm, y " + FixedDecimals(t.y, 1) +
                        " mm, heading " + FixedDecimals(t.theta, 2) +
                        " deg; dead reckoning off by " +
                        FixedDecimals(std::hypot(res.end.x - t.x, res.end.y - t.y), 1) + " mm, " +
                        FixedDecimals(std::fabs(HeadingError(res.end.theta, t.theta)), 2) + " deg");
    }
    if (res.outcome != GOTO_Reached && !res.message.empty())
        lines.push_back(std::string(GotoOutcomeName(res.outcome)) + ": " + res.message);
    // The width leaves room for the legend beside the plot. In the height, 66 pixels hold the tick
    // labels and the axis title, and each final line takes 18; the same two numbers place those
    // lines at the end of the function and have to change together.
    const double width = std::max(left + pw + 30 + legend_w, 900.0);
    const double height = std::max(top + ph + 66 + 18.0 * lines.size(), top + 300);
    // X and Y return finished text with one decimal. Y measures down from maxy because SVG's y
    // axis points down. Where a pixel offset must be added, the code below repeats the formula on
    // numbers instead.
    auto X = [&](double x) { return FixedDecimals(left + (x - minx) * scale, 1); };
    auto Y = [&](double y) { return FixedDecimals(top + (maxy - y) * scale, 1); };
    const double arrow = 26;  // heading marks, in pixels
    // Labels of marks on the right of the plot go to their left, clear of the legend.
    auto LabelLeft = [&](double px) { return px > left + pw * 0.6; };
    // Draws a mark of fixed pixel length from the pose, so that it stays readable at each scale.
    // The sine is subtracted because up is negative on the screen: a heading of 90 degrees ends 26
    // pixels above the pose.
    auto heading = [&](const pose_t& p, const char* colour, const char* cls) {
        const double a = p.theta * K;
        os << "<line class=\"" << cls << "\" x1=\"" << X(p.x) << "\" y1=\"" << Y(p.y) << "\" x2=\""
           << FixedDecimals(left + (p.x - minx) * scale + arrow * std::cos(a), 1) << "\" y2=\""
           << FixedDecimals(top + (maxy - p.y) * scale - arrow * std::sin(a), 1) << "\" stroke=\""
           << colour << "\" stroke-width=\"2\"/>\n";
    };

    // Counts the flags instead of taking the index of the last goal, so a missed goal in the
    // middle is not counted.
    size_t reached = 0;
    for (const bool r : res.reached) reached += r ? 1 : 0;
    std::string title = "l0ctl goto: ";
    if (res.outcome == GOTO_Reached) {
        title += goals.size() == 1 ? "the goal reached"
                                   : "all " + std::to_string(goals.size()) + " goals reached";
    } else {
        title += std::to_string(reached) + " of " + std::to_string(goals.size()) +
                 " goals reached, " + GotoOutcomeName(res.outcome);
        if (res.aborted) title += " (" + ExecStateText(res.abort_state) + ")";
    }

    os << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << FixedDecimals(width, 0)
       << "\" height=\"" << FixedDecimals(height, 0) << "\" viewBox=\"0 0 "
       << FixedDecimals(width, 0) << " " << FixedDecimals(height, 0)
       << "\" font-family=\"sans-serif\" font-size=\"13\">\n";
    os << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // The title can contain the state text of an abort, so it is escaped like the other text.
    os << "<text class=\"title\" x=\"" << FixedDecimals(left, 0)
       << "\" y=\"30\" font-size=\"17\" font-weight=\"bold\">" << XmlText(title) << "</text>\n";

    // Grid and axes, ticks every `step` millimetres.
    const double step = NiceStep(std::max(maxx - minx, maxy - miny), 8);
    os << "<g class=\"grid\" stroke=\"#e3e3e3\" stroke-width=\"1\">\n";
    // Starts at the first multiple of the step inside the bounds: with minx at -320 and a step of
    // 200, ceil(-1.6) is -1 and the first line stands at -200. The axis loops below use the same
    // start and step, so labels and grid lines coincide.
    for (double x = std::ceil(minx / step) * step; x <= maxx; x += step)
        os << "<line x1=\"" << X(x) << "\" y1=\"" << Y(miny) << "\" x2=\"" << X(x) << "\" y2=\""
           << Y(maxy) << "\"/>\n";
    for (double y = std::ceil(miny / step) * step; y <= maxy; y += step)
        os << "<line x1=\"" << X(minx) << "\" y1=\"" << Y(y) << "\" x2=\"" << X(maxx) << "\" y2=\""
           << Y(y) << "\"/>\n";
    os << "</g>\n";
    os << "<rect class=\"frame\" x=\"" << X(minx) << "\" y=\"" << Y(maxy) << "\" width=\""
       << FixedDecimals(pw, 1) << "\" height=\"" << FixedDecimals(ph, 1)
       << "\" fill=\"none\" stroke=\"#888\"/>\n";
    // The group's stroke colour is inherited by its children, which is why each text in it sets
    // stroke to none; otherwise the letters would be outlined.
    os << "<g class=\"axis\" id=\"x-axis\" stroke=\"#444\">\n";
    os << "<line x1=\"" << X(minx) << "\" y1=\"" << Y(miny) << "\" x2=\"" << X(maxx) << "\" y2=\""
       << Y(miny) << "\"/>\n";
    for (double x = std::ceil(minx / step) * step; x <= maxx; x += step) {
        os << "<line x1=\"" << X(x) << "\" y1=\"" << Y(miny) << "\" x2=\"" << X(x) << "\" y2=\""
           << FixedDecimals(top + ph + 6, 1) << "\"/>\n";
        os << "<text class=\"tick\" x=\"" << X(x) << "\" y=\"" << FixedDecimals(top + ph + 21, 1)
           << "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#222\">" << FixedDecimals(x, 0)
           << "</text>\n";
    }
    os << "<text x=\"" << FixedDecimals(left + pw / 2, 1) << "\" y=\""
       << FixedDecimals(top + ph + 40, 1)
       << "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#222\">x (mm)</text>\n";
    os << "</g>\n";
    os << "<g class=\"axis\" id=\"y-axis\" stroke=\"#444\">\n";
    os << "<line x1=\"" << X(minx) << "\" y1=\"" << Y(miny) << "\" x2=\"" << X(minx) << "\" y2=\""
       << Y(maxy) << "\"/>\n";
    // The small dy moves the label down so that its middle, not its baseline, is level with the
    // tick.
    for (double y = std::ceil(miny / step) * step; y <= maxy; y += step) {
        os << "<line x1=\"" << FixedDecimals(left - 6, 1) << "\" y1=\"" << Y(y) << "\" x2=\""
           << X(minx) << "\" y2=\"" << Y(y) << "\"/>\n";
        os << "<text class=\"tick\" x=\"" << FixedDecimals(left - 9, 1) << "\" y=\"" << Y(y)
           << "\" dy=\"4\" text-anchor=\"end\" stroke=\"none\" fill=\"#222\">"
           << FixedDecimals(y, 0) << "</text>\n";
    }
    // The rotation centre is the text's own anchor point, so the label turns in place and stays
    // centred on the plot's height.
    os << "<text x=\"18\" y=\"" << FixedDecimals(top + ph / 2, 1) << "\" text-anchor=\"middle\" "
       << "transform=\"rotate(-90 18 " << FixedDecimals(top + ph / 2, 1)
       << ")\" stroke=\"none\" fill=\"#222\">y (mm)</text>\n";
    os << "</g>\n";

    if (world != nullptr) {
        // `dash` is inserted into the tag as it is, so it has to be empty or a whole attribute
        // with a leading space.
        auto polygon = [&](const WorldPolygon& poly, const char* cls, const char* fill,
                           const char* stroke, const char* dash) {
            os << "<polygon class=\"" << cls << "\" fill=\"" << fill << "\" stroke=\"" << stroke
               << "\" stroke-width=\"2\"" << dash << " points=\"";
            for (const WorldPoint& q : poly) os << X(q.x) << "," << Y(q.y) << " ";
            os << "\"/>\n";
        };
        os << "<g class=\"world\">\n";
        // Floor areas come first because they are filled and would hide ramps and boxes drawn
        // before them. The whole group follows the grid, so grid lines do not show through a
        // floor, and precedes the tracks, which stay visible on it.
        for (const WorldPolygon& e : world->edges)
            polygon(e, "floor", FLOOR_FILL, EDGE_COLOUR, " stroke-dasharray=\"6 3\"");
        for (const WorldPolygon& r : world->ramps) polygon(r, "ramp", RAMP_FILL, RAMP_COLOUR, "");
        for (const WorldBox& b : world->boxes) polygon(b.corners, "box", BOX_FILL, SOLID_COLOUR, "");
        for (const WorldSegment& w : world->walls)
            os << "<line class=\"wall\" x1=\"" << X(w.a.x) << "\" y1=\"" << Y(w.a.y) << "\" x2=\""
               << X(w.b.x) << "\" y2=\"" << Y(w.b.y) << "\" stroke=\"" << SOLID_COLOUR
               << "\" stroke-width=\"4\" stroke-linecap=\"round\"/>\n";
        os << "</g>\n";
    }
    // The true track goes below the reckoned path, and its dashes are drawn in another colour, so
    // where they part both can be seen.
    if (!true_track.empty()) {
        os << "<polyline class=\"true-track\" fill=\"none\" stroke=\"" << TRUE_COLOUR
           << "\" stroke-width=\"2\" stroke-dasharray=\"7 4\" points=\"";
        for (const pose_t& p : true_track) os << X(p.x) << "," << Y(p.y) << " ";
        os << "\"/>\n";
    }
    os << "<polyline class=\"path\" fill=\"none\" stroke=\"" << PATH_COLOUR
       << "\" stroke-width=\"2.5\" points=\"";
    for (const pose_t& p : res.path) os << X(p.x) << "," << Y(p.y) << " ";
    os << "\"/>\n";

    // Direction of travel: arrowheads at even distances along the path.
    std::vector<double> along(1, 0.0);
    // along[i] is the distance travelled up to path[i]. The list starts with one 0, so back() is
    // valid even for an empty path, which then has length 0.
    for (size_t i = 1; i < res.path.size(); ++i)
        along.push_back(along.back() + std::hypot(res.path[i].x - res.path[i - 1].x,
                                                  res.path[i].y - res.path[i - 1].y));
    const double length = along.back();
    // Paths of 40 pixels or less get no arrowheads. Passing the test also proves that the path has
    // at least two points, which makes the start at segment 1 valid.
    if (length * scale > 40) {
        // About one arrowhead per 90 pixels, from 1 to 12. A path of 450 pixels gets 5, at one
        // sixth to five sixths of its length, so none sits on the start or the end.
        const int marks = std::max(1, std::min(12, static_cast<int>(length * scale / 90)));
        // seg is kept from one mark to the next because the distances only grow; the path is
        // walked once for all marks.
        size_t seg = 1;
        for (int m = 1; m <= marks; ++m) {
            const double at = length * m / (marks + 1);
            while (seg + 1 < along.size() && along[seg] < at) ++seg;
            const pose_t& a = res.path[seg - 1];
            const pose_t& b = res.path[seg];
            const double d = along[seg] - along[seg - 1];
            // Two equal positions in a row, as a turn on the spot can give, make a segment of
            // length 0, and both the interpolation and the direction divide by d.
            if (d <= 0) continue;
            // The share of this segment that lies before the mark: with 100 at its start, 300 at
            // its end and a mark at 150, t is 0.25.
            const double t = (at - along[seg - 1]) / d;
            const double cx = left + (a.x + (b.x - a.x) * t - minx) * scale;
            const double cy = top + (maxy - (a.y + (b.y - a.y) * t)) * scale;
            const double ux = (b.x - a.x) / d, uy = -(b.y - a.y) / d;  // screen direction
            // A triangle along the unit direction: the tip 8 pixels ahead of the mark, the base 6
            // behind it and 5 to each side. For travel to the right the corners are (+8, 0), (-6,
            // +5) and (-6, -5).
            os << "<path class=\"direction\" d=\"M" << FixedDecimals(cx + 8 * ux, 1) << ","
               << FixedDecimals(cy + 8 * uy, 1) << " L" << FixedDecimals(cx - 6 * ux - 5 * uy, 1)
               << "," << FixedDecimals(cy - 6 * uy + 5 * ux, 1) << " L"
               << FixedDecimals(cx - 6 * ux + 5 * uy, 1) << ","
               << FixedDecimals(cy - 6 * uy - 5 * ux, 1) << " Z\" fill=\"" << PATH_COLOUR
               << "\"/>\n";
        }
    }
    // Starts at index 1, so the first entry of stops gets no circle.
    for (size_t i = 1; i < res.stops.size(); ++i)
        os << "<circle class=\"stop\" cx=\"" << X(res.stops[i].x) << "\" cy=\"" << Y(res.stops[i].y)
           << "\" r=\"3\" fill=\"white\" stroke=\"" << PATH_COLOUR << "\" stroke-width=\"1.5\"/>\n";

    for (size_t i = 0; i < goals.size(); ++i) {
        // reached may be shorter than goals; a goal without an entry counts as not reached.
        const bool ok = i < res.reached.size() && res.reached[i];
        const pose_t& g = goals[i];
        os << "<g class=\"goal\" data-goal=\"" << i + 1 << "\" data-reached=\""
           << (ok ? "yes" : "no") << "\">\n";
        // The heading line is drawn before the circle, so the circle covers the end of the line at
        // its centre.
        heading(g, GOAL_COLOUR, "goal-heading");
        os << "<circle cx=\"" << X(g.x) << "\" cy=\"" << Y(g.y) << "\" r=\"9\" fill=\""
           << (ok ? GOAL_COLOUR : "white") << "\" fill-opacity=\"" << (ok ? "0.85" : "1")
           << "\" stroke=\"" << GOAL_COLOUR << "\" stroke-width=\"2\""
           << (ok ? "" : " stroke-dasharray=\"4 2\"") << "/>\n";
        // LabelLeft needs the position as a number, so it is computed here and not through X. The
        // anchor changes with the side: a label on the left ends 12 pixels before the mark instead
        // of running over it.
        const double gx = left + (g.x - minx) * scale;
        os << "<text x=\"" << FixedDecimals(gx + (LabelLeft(gx) ? -12 : 12), 1) << "\" y=\""
           << FixedDecimals(top + (maxy - g.y) * scale - 10, 1) << "\" text-anchor=\""
           << (LabelLeft(gx) ? "end" : "start") << "\" fill=\"" << GOAL_COLOUR
           << "\" font-weight=\"bold\">" << i + 1 << (ok ? "" : " not reached") << "</text>\n";
        os << "</g>\n";
    }

    // Start and end, with their headings.
    heading(res.start, "#222", "start-heading");
    // A ring, so that a goal or the end on the start stays visible inside it.
    os << "<circle class=\"start\" cx=\"" << X(res.start.x) << "\" cy=\"" << Y(res.start.y)
       << "\" r=\"14\" fill=\"none\" stroke=\"" << TRUE_COLOUR << "\" stroke-width=\"3\"/>\n";
    // The end square is centred by moving its corner 6 pixels, half its size, and it is small
    // enough to fit inside the start ring when a run ends where it began.
    heading(res.end, "#222", "end-heading");
    os << "<rect class=\"end\" x=\"" << FixedDecimals(left + (res.end.x - minx) * scale - 6, 1)
       << "\" y=\"" << FixedDecimals(top + (maxy - res.end.y) * scale - 6, 1)
       << "\" width=\"12\" height=\"12\" fill=\"#222\"/>\n";

    // Needs both: the track for the position and the world for the radius. This is the one mark
    // whose size follows the scale, while the others keep a fixed size in pixels.
    if (world != nullptr && !true_track.empty()) {
        // Where the robot really stands, as large as it is: against a box it touches it.
        const pose_t& t = true_track.back();
        os << "<circle class=\"body\" cx=\"" << X(t.x) << "\" cy=\"" << Y(t.y) << "\" r=\""
           << FixedDecimals(world->radius_mm * scale, 1) << "\" fill=\"none\" stroke=\""
           << TRUE_COLOUR << "\" stroke-width=\"1.5\"/>\n";
    }
    // The cross is two diagonals reaching 9 pixels from the abort pose. Its label sits 22 pixels
    // below, while goal labels sit 10 above, so an abort right at a goal leaves both readable.
    if (res.aborted) {
        const double ax = left + (res.abort_pose.x - minx) * scale;
        const double ay = top + (maxy - res.abort_pose.y) * scale;
        os << "<g class=\"abort\" stroke=\"" << GOAL_COLOUR << "\" stroke-width=\"3\">\n";
        os << "<line x1=\"" << FixedDecimals(ax - 9, 1) << "\" y1=\"" << FixedDecimals(ay - 9, 1)
           << "\" x2=\"" << FixedDecimals(ax + 9, 1) << "\" y2=\"" << FixedDecimals(ay + 9, 1)
           << "\"/>\n";
        os << "<line x1=\"" << FixedDecimals(ax - 9, 1) << "\" y1=\"" << FixedDecimals(ay + 9, 1)
           << "\" x2=\"" << FixedDecimals(ax + 9, 1) << "\" y2=\"" << FixedDecimals(ay - 9, 1)
           << "\"/>\n";
        os << "<text x=\"" << FixedDecimals(ax + (LabelLeft(ax) ? -13 : 13), 1) << "\" y=\""
           << FixedDecimals(ay + 22, 1) << "\" text-anchor=\"" << (LabelLeft(ax) ? "end" : "start")
           << "\" stroke=\"none\" fill=\"" << GOAL_COLOUR
           << "\" font-weight=\"bold\">abort: " << XmlText(ExecStateText(res.abort_state))
           << "</text>\n";
        os << "</g>\n";
    }

    // Legend, beside the plot.
    const double lx = left + pw + 30;
    double ly = top + 10;
    os << "<g class=\"legend\" id=\"legend\">\n";
    os << "<text x=\"" << FixedDecimals(lx, 1) << "\" y=\"" << FixedDecimals(ly, 1)
       << "\" font-weight=\"bold\">legend</text>\n";
    // Moves down 24 pixels before drawing, so entries stack in call order. The symbol is inserted
    // as markup, drawn around y = 0 and no more than 26 wide, to stay clear of the label at 34;
    // only the label is escaped.
    auto entry = [&](const std::string& symbol, const std::string& label) {
        ly += 24;
        os << "<g transform=\"translate(" << FixedDecimals(lx, 1) << " " << FixedDecimals(ly, 1)
           << ")\">" << symbol << "<text x=\"34\" y=\"5\">" << XmlText(label) << "</text></g>\n";
    };
    entry(std::string("<line x1=\"0\" y1=\"0\" x2=\"26\" y2=\"0\" stroke=\"") + PATH_COLOUR +
              "\" stroke-width=\"2.5\"/><path d=\"M19,0 L9,-5 L9,5 Z\" fill=\"" + PATH_COLOUR +
              "\"/>",
          "path (dead reckoning)");
    // Optional entries repeat the condition under which the thing itself was drawn, so the legend
    // explains no line that is absent. Both kinds of goal are listed regardless.
    if (!true_track.empty())
        entry(std::string("<line x1=\"0\" y1=\"0\" x2=\"26\" y2=\"0\" stroke=\"") + TRUE_COLOUR +
                  "\" stroke-width=\"2\" stroke-dasharray=\"7 4\"/>",
              "true path (simulator)");
    entry(std::string("<circle cx=\"13\" cy=\"0\" r=\"3\" fill=\"white\" stroke=\"") + PATH_COLOUR +
              "\" stroke-width=\"1.5\"/>",
          "pose after each command");
    entry(std::string("<circle cx=\"13\" cy=\"0\" r=\"8\" fill=\"none\" stroke=\"") + TRUE_COLOUR +
              "\" stroke-width=\"3\"/>",
          "start");
    entry("<rect x=\"7\" y=\"-6\" width=\"12\" height=\"12\" fill=\"#222\"/>", "end");
    entry(std::string("<circle cx=\"13\" cy=\"0\" r=\"8\" fill=\"") + GOAL_COLOUR +
              "\" fill-opacity=\"0.85\" stroke=\"" + GOAL_COLOUR + "\" stroke-width=\"2\"/>",
          "goal N, reached");
    entry(std::string("<circle cx=\"13\" cy=\"0\" r=\"8\" fill=\"white\" stroke=\"") + GOAL_COLOUR +
              "\" stroke-width=\"2\" stroke-dasharray=\"4 2\"/>",
          "goal N, not reached");
    if (res.aborted)
        entry(std::string("<path d=\"M6,-7 L20,7 M6,7 L20,-7\" stroke=\"") + GOAL_COLOUR +
                  "\" stroke-width=\"3\"/>",
              "abort, with its state");
    entry("<line x1=\"0\" y1=\"0\" x2=\"26\" y2=\"0\" stroke=\"#222\" stroke-width=\"2\"/>",
          "heading (from a pose)");
    if (world != nullptr) {
        // The tag is left open on purpose: each entry below adds its own fill and stroke and then
        // closes it.
        const std::string rect = "<rect x=\"2\" y=\"-7\" width=\"22\" height=\"14\" ";
        if (!world->edges.empty())
            entry(rect + "fill=\"" + FLOOR_FILL + "\" stroke=\"" + EDGE_COLOUR +
                      "\" stroke-width=\"2\" stroke-dasharray=\"6 3\"/>",
                  "floor; beyond its edge a drop");
        if (!world->ramps.empty())
            entry(rect + "fill=\"" + RAMP_FILL + "\" stroke=\"" + RAMP_COLOUR +
                      "\" stroke-width=\"2\"/>",
                  "ramp (lifts a wheel)");
        if (!world->boxes.empty())
            entry(rect + "fill=\"" + BOX_FILL + "\" stroke=\"" + SOLID_COLOUR +
                      "\" stroke-width=\"2\"/>",
                  "box");
        if (!world->walls.empty())
            entry(std::string("<line x1=\"0\" y1=\"0\" x2=\"26\" y2=\"0\" stroke=\"") +
                      SOLID_COLOUR + "\" stroke-width=\"4\"/>",
                  "wall");
        // Being inside the test for `world`, this matches the condition for drawing the body
        // circle above.
        if (!true_track.empty())
            entry(std::string("<circle cx=\"13\" cy=\"0\" r=\"9\" fill=\"none\" stroke=\"") +
                      TRUE_COLOUR + "\" stroke-width=\"1.5\"/>",
                  "the robot's body at the true end");
    }
    os << "</g>\n";

    os << "<g class=\"final\">\n";
    // The first baseline lies 66 pixels under the plot and each further one 18 lower, which is the
    // room the page height was given for them.
    double fy = top + ph + 66;
    for (const std::string& l : lines) {
        os << "<text x=\"" << FixedDecimals(left, 0) << "\" y=\"" << FixedDecimals(fy, 1) << "\">"
           << XmlText(l) << "</text>\n";
        fy += 18;
    }
    os << "</g>\n";
    os << "</svg>\n";
}
