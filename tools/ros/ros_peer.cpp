// ros_peer: the project's own ROS 2 peer at a terminal, what `ros2 topic echo` and
// `ros2 topic pub` would do on a ROS 2 machine:
//   ros_peer [--namespace NS] echo odom|tf|imu|joint_states|diagnostics [--seconds S]
//   ros_peer [--namespace NS] goal X Y YAW_DEG [--frame F] [--seconds S]
//   ros_peer [--namespace NS] [--stamped] twist VX WZ [--seconds S] [--rate HZ]
// goal sends one goal_pose and prints odom until the robot has stood still for two seconds
// after moving; twist publishes cmd_vel at HZ (default 10) for S seconds, then stops sending.
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "RosPeer.h"

namespace {

// Plays the other side of l0ros from the command line, with RosPeer doing the DDS work. main sorts
// the arguments into options and positional words, picks one of three modes by the first word and
// the word count, and opens the peer. Echo polls and prints until its time is up, twist sends at a
// steady pace while printing odometry, and goal sends one pose and watches odometry to tell when
// the robot has come to rest. The exit code is 2 for wrong usage and 1 when opening the peer or
// the goal fails.
const char* USAGE =
    "usage: ros_peer [--namespace NS] [--stamped] echo TOPIC [--seconds S]\n"
    "       ros_peer [--namespace NS] goal X Y YAW_DEG [--frame F] [--seconds S]\n"
    "       ros_peer [--namespace NS] [--stamped] twist VX WZ [--seconds S] [--rate HZ]\n"
    "TOPIC: odom, tf, imu, joint_states or diagnostics. The domain is ROS_DOMAIN_ID's.\n";

// Seconds on the monotonic clock, so a change of the wall clock cannot stretch or cut a run. Only
// differences between two calls mean anything.
double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double Deg(const Quaternion& q) {
    double yaw = 0;
    QuaternionToYaw(q, yaw);
    return yaw * 180 / M_PI;
}

void Print(const OdomMsg& m) {
    printf("odom %d.%09u %s->%s x %.3f m  y %.3f m  yaw %.2f deg  vx %.3f m/s  wz %.3f rad/s\n",
           m.stamp.sec, m.stamp.nanosec, m.frame.c_str(), m.child.c_str(), m.x, m.y, Deg(m.q), m.vx,
           m.wz);
}

// Takes whatever has arrived for one topic and prints it. It does not wait, and prints nothing
// when the peer has no new samples, so callers set the pace.
void EchoOnce(RosPeer& peer, const std::string& topic) {
    if (topic == "odom") {
        std::vector<OdomMsg> v;
        peer.Take(v);
        for (const auto& m : v) Print(m);
    } else if (topic == "tf") {
        std::vector<TfMsg> v;
        peer.Take(v);
        for (const auto& m : v)
            printf("tf %d.%09u %s->%s x %.3f  y %.3f  yaw %.2f deg\n", m.stamp.sec, m.stamp.nanosec,
                   m.frame.c_str(), m.child.c_str(), m.x, m.y, Deg(m.q));
    } else if (topic == "imu") {
        std::vector<ImuMsg> v;
        peer.Take(v);
        for (const auto& m : v)
            printf("imu %d.%09u %s yaw %.2f deg  wz %.3f rad/s\n", m.stamp.sec, m.stamp.nanosec,
                   m.frame.c_str(), Deg(m.q), m.wz);
    } else if (topic == "joint_states") {
        std::vector<JointMsg> v;
        peer.Take(v);
        for (const auto& m : v) {
            printf("joint_states %d.%09u", m.stamp.sec, m.stamp.nanosec);
            // Stops at the shorter of the two lists, as a message may carry fewer positions than
            // names: two names with one position print one joint.
            for (size_t i = 0; i < m.names.size() && i < m.position.size(); ++i)
                printf("  %s %.3f rad", m.names[i].c_str(), m.position[i]);
            printf("\n");
        }
    } else {
        std::vector<DiagMsg> v;
        peer.Take(v);
        static const char* LEVELS[] = {"OK", "WARN", "ERROR", "STALE"};
        for (const auto& m : v)
            for (const auto& s : m.status) {
                printf("diagnostics %s [%s] %s\n", s.name.c_str(),
                       s.level < 4 ? LEVELS[s.level] : "?", s.message.c_str());
                for (const auto& kv : s.values)
                    printf("    %s: %s\n", kv.key.c_str(), kv.value.c_str());
            }
    }
    // Output to a pipe or file is buffered in blocks, and without the flush a reader there would
    // see the samples late.
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> pos;
    std::string ns, frame = "odom";
    bool stamped = false;
    double seconds = -1, rate = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last is not taken as an option. It falls through
        // to the positional words, so `echo odom --seconds` has three words instead of two and
        // ends in the usage text.
        const bool has = i + 1 < argc;
        if (a == "--namespace" && has) {
            ns = argv[++i];
        } else if (a == "--frame" && has) {
            frame = argv[++i];
        } else if (a == "--seconds" && has) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--rate" && has) {
            rate = std::atof(argv[++i]);
        } else if (a == "--stamped") {
            stamped = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << USAGE;
            return 0;
        } else {
            // Negative numbers land here too, since no option matches them: `twist -0.2 0` gives
            // the three words that twist needs.
            pos.push_back(a);
        }
    }
    while (!ns.empty() && ns.front() == '/') ns.erase(ns.begin());
    const bool echo = pos.size() == 2 && pos[0] == "echo";
    const bool goal = pos.size() == 4 && pos[0] == "goal";
    const bool twist = pos.size() == 3 && pos[0] == "twist";
    if (!echo && !goal && !twist) {
        std::cerr << USAGE;
        return 2;
    }
    RosPeer peer;
    std::string err;
    if (!peer.Open(ns, stamped, err)) {
        std::cerr << "ros_peer: " << err << "\n";
        return 1;
    }
    const double start = Now();
    if (echo) {
        // The negative default means echo runs until it is interrupted. The other modes replace it
        // with their own limit, 2 s for twist and 60 s for goal.
        while (seconds < 0 || Now() - start < seconds) {
            peer.Wait(0.2);
            EchoOnce(peer, pos[1]);
        }
        return 0;
    }
    if (twist) {
        const TwistIn t{{std::atof(pos[1].c_str()), 0, 0}, {0, 0, std::atof(pos[2].c_str())}};
        if (seconds < 0) seconds = 2;
        // Discovery takes a moment, and twists sent before a reader has matched would be lost.
        // After 10 s sending starts regardless.
        while (peer.MatchedReaders(stamped ? ROS_CmdVelStamped : ROS_CmdVel) == 0 &&
               Now() - start < 10)
            peer.Wait(0.05);
        // Paced by the clock, not by a wait on the peer: that ends at any topic's sample, and
        // the topics not echoed here are never taken.
        const double period = 1.0 / (rate > 0 ? rate : 10);
        // The sending time counts from here rather than from `start`, so waiting for a reader does
        // not use up --seconds.
        const double begin = Now();
        for (double next = begin; Now() - begin < seconds;) {
            peer.SendTwist(t);
            EchoOnce(peer, "odom");
            // Each send time is derived from the previous one, not from the clock, so delays do
            // not add up. At 10 Hz a pass that took 0.03 s sleeps for 0.07 s; one that ran past
            // its slot sends the next twist at once.
            next += period;
            const double left = next - Now();
            if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
        }
        return 0;
    }
    // goal: wait until l0ros takes goals and publishes odometry, then follow the drive.
    if (seconds < 0) seconds = 60;
    while ((peer.MatchedReaders(ROS_GoalPose) == 0 || peer.MatchedWriters(ROS_Odom) == 0) &&
           Now() - start < 10)
        peer.Wait(0.05);
    // Only the missing goal reader is fatal. Without an odometry writer the goal is still sent,
    // but unless odometry turns up no movement is seen and the result is 1.
    if (peer.MatchedReaders(ROS_GoalPose) == 0) {
        std::cerr << "ros_peer: nobody takes goal_pose (is l0ros running on this domain?)\n";
        return 1;
    }
    const double yaw = std::atof(pos[3].c_str()) * M_PI / 180;
    printf("goal_pose %s x %s m  y %s m  yaw %s deg\n", frame.c_str(), pos[1].c_str(),
           pos[2].c_str(), pos[3].c_str());
    peer.SendGoal(frame, std::atof(pos[1].c_str()), std::atof(pos[2].c_str()), yaw);
    double last_move = Now();
    bool moved = false;
    OdomMsg last{};
    bool have = false;
    while (Now() - start < seconds) {
        peer.Wait(0.2);
        std::vector<OdomMsg> v;
        peer.Take(v);
        for (const OdomMsg& m : v) {
            // Compares with the sample just before, with thresholds of 0.1 mm and 0.01 degrees, so
            // jitter below them counts as standing still. The first sample always counts as
            // changed, which gets it printed.
            const bool changed = !have || std::fabs(m.x - last.x) > 1e-4 ||
                                 std::fabs(m.y - last.y) > 1e-4 ||
                                 std::fabs(Deg(m.q) - Deg(last.q)) > 0.01;
            if (changed) {
                Print(m);
                last_move = Now();
                // `have` is still false for the first sample, so that one alone does not count as
                // movement: at least two differing poses are needed.
                moved = moved || have;
            }
            last = m;
            have = true;
        }
        // Standing still ends the run only after some movement, or the wait before the robot sets
        // off would be taken for arrival.
        if (moved && Now() - last_move > 2.0) break;
    }
    // Success means the robot was seen to move, not that it reached the goal; a drive still under
    // way when the time runs out also returns 0.
    return moved ? 0 : 1;
}
