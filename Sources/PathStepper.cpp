#include "PathStepper.h"

#include "COM_Protocol.h"
#include "DeadReckon.h"

#include <cmath>
#include <cstdint>
#include <iostream>

namespace {

// Shared by every version; not locked, the generators run in one thread at a time.
uint16_t CMD_SerialNum = 1000;
const uint8_t CMD_DefaultPrio = 1;
const float Safty_MoveBack_Length = 50.0f;

const uint16_t kSetSpeed = 800;
const uint16_t kSetAngSpeed = 800;
const double kDisScale = TICKS_PER_MM;  // SetDis per length unit
const double kEarlyDisScale = 2.5;      // the scale of the two oldest versions
const float kAngleScale = 100.0f;       // SetAngle is in hundredths of a degree
const float kRotateOnlyBelow = 10.0f;
const float kMiddleBandMax = 500.0f;

const char kNeverReach[] = "This line should never reach!";
const char kWillNeverReach[] = "This line will never reach!";
const char kInputParameterError[] = "Input Parameter Error!";
const char kTooSmall[] = "Motion Vector is too small, just rotate is Ok!";
const char kTooLong[] = "Motion Vector is too long!";

// One row of a decision table: a run, a turn, or no command.
struct Step {
    uint8_t cmd_move;     // CMD_MOVE_ code; 0 when no row matched
    float angle;          // turn in degrees, never negative; for no command the difference
    const char* failure;  // printed when no row matched
    bool show_delta;      // the early versions also print the difference they could not use
};

Step Run(uint8_t cmd_move) {
    return {cmd_move, 0.0f, nullptr, false};
}
Step Turn(uint8_t cmd_move, float degrees) {
    return {cmd_move, degrees, nullptr, false};
}
Step NoRow(const char* failure) {
    return {0, 0.0f, failure, false};
}
bool IsRun(const Step& s) {
    return s.cmd_move == CMD_MOVE_Forward || s.cmd_move == CMD_MOVE_Backward;
}

struct MotionVector {
    float m_length;
    float m_angle;  // bearing of the aim, degrees
};

MotionVector GetMotionVector(pose_t cur, pose_t aim) {
    const float m_x = aim.x - cur.x;
    const float m_y = aim.y - cur.y;
    MotionVector mv;
    mv.m_length = std::sqrt(m_x * m_x + m_y * m_y);
    // Dividing by the rounded K puts an aim straight behind at 180.00002 and one straight to
    // the left at 90.000008; the tables below are tuned with those values, keep the division.
    mv.m_angle = static_cast<float>(static_cast<double>(std::atan2(m_y, m_x)) / K);
    return mv;
}

// One step each way: headings in (-180, 180] give a difference in (-180, 180], wilder ones
// are left outside on purpose so that the tables refuse them.
float WrapHalfTurn(float d) {
    if (d > 180.0f) d = d - 360.0f;
    if (d < -180.0f) d = d + 360.0f;
    return d;
}

// The early versions' wrap: only brings a difference back within one full turn.
float WrapFullTurn(float d) {
    if (d < -360.0f) d = d + 360.0f;
    if (d > 360.0f) d = d - 360.0f;
    return d;
}

MCB_t CommandHeader() {
    // Zeroed first: fields that a failing call does not set read 0, never stale bytes.
    MCB_t rec{};
    ++CMD_SerialNum;  // a failing call consumes its number too
    rec.serialnum = CMD_SerialNum;
    rec.priority = CMD_DefaultPrio;
    rec.SetSpeed = kSetSpeed;
    rec.SetAngSpeed = kSetAngSpeed;
    return rec;
}

// Writes the chosen row into the record; false (after its message) when there is no
// command to send.
bool PutStep(const Step& s, float m_length, double dis_scale, MCB_t& rec) {
    if (s.cmd_move == 0) {
        std::cout << s.failure << std::endl;
        if (s.show_delta) std::cout << "delta_theta=" << s.angle << std::endl;
        return false;
    }
    if (IsRun(s)) {
        // Scaled in double and truncated. A distance past 16 bits would be sent as its low
        // bits, a run of some unrelated length, so it produces no command at all.
        const double dis = static_cast<double>(m_length) * dis_scale;
        if (!(dis < 65536.0)) {
            std::cout << kTooLong << std::endl;
            return false;
        }
        rec.cmd_move = s.cmd_move;
        rec.SetDis = static_cast<uint16_t>(dis);
        rec.SetAngle = 0;
    } else {
        rec.cmd_move = s.cmd_move;
        rec.SetDis = 0;
        // Scaled in float and truncated: 89.99999 degrees is 8999, not 9000.
        rec.SetAngle = static_cast<uint16_t>(s.angle * kAngleScale);
    }
    return true;
}

void SetFlag(int* flag, bool made) {
    if (flag != nullptr) *flag = made ? 1 : 0;
}

// ---- Current decision tables (V20170307 onwards). d is the wrapped difference. ----

// The aim position counts as reached: turn on the spot to the aim heading.
Step RotateOnlyRows(float d) {
    if (d >= -180 && d < 0) return Turn(CMD_MOVE_TurnRight, std::fabs(d));
    if (d >= 0 && d <= 180) return Turn(CMD_MOVE_TurnLeft, d);
    return NoRow(kNeverReach);
}

// 10..50: wide cones ahead and behind, otherwise turn whichever end is nearer to the aim.
Step ShortBandRows(float d1) {
    if (d1 >= -5 && d1 <= 5) return Run(CMD_MOVE_Forward);
    if (d1 >= 175 || d1 <= -175) return Run(CMD_MOVE_Backward);
    if (d1 >= -90 && d1 < -5) return Turn(CMD_MOVE_TurnRight, -d1);       // front to the aim
    if (d1 > 5 && d1 <= 90) return Turn(CMD_MOVE_TurnLeft, d1);           // front to the aim
    if (d1 > -175 && d1 < -90) return Turn(CMD_MOVE_TurnLeft, d1 + 180);  // rear to the aim
    if (d1 > 90 && d1 < 175) return Turn(CMD_MOVE_TurnRight, 180 - d1);   // rear to the aim
    return NoRow(kWillNeverReach);
}

// Above 50 up to 500: narrow cones; at exactly +-90 the rear is turned to the aim.
Step MiddleBandRows(float d) {
    if (d >= -2 && d <= 2) return Run(CMD_MOVE_Forward);
    if (d > 2 && d < 90) return Turn(CMD_MOVE_TurnLeft, d);            // front to the aim
    if (d >= 90 && d < 178) return Turn(CMD_MOVE_TurnRight, 180 - d);  // rear to the aim
    if (d >= 178 || d <= -178) return Run(CMD_MOVE_Backward);
    if (d > -90 && d < -2) return Turn(CMD_MOVE_TurnRight, -d);         // front to the aim
    if (d > -178 && d <= -90) return Turn(CMD_MOVE_TurnLeft, d + 180);  // rear to the aim
    return NoRow(kNeverReach);
}

// Above 500 (or not a number): never backward, the front turns by the shorter side.
Step LongBandRows(float d) {
    if (d >= -2 && d <= 2) return Run(CMD_MOVE_Forward);
    if (d >= -180 && d < -2) return Turn(CMD_MOVE_TurnRight, std::fabs(d));
    if (d > 2 && d <= 180) return Turn(CMD_MOVE_TurnLeft, d);
    return NoRow(kNeverReach);
}

bool IsRotateOnly(const MotionVector& mv) {
    return mv.m_length < kRotateOnlyBelow;
}

Step BandStep(pose_t cur, pose_t aim, const MotionVector& mv) {
    if (IsRotateOnly(mv)) return RotateOnlyRows(WrapHalfTurn(aim.theta - cur.theta));
    const float d = WrapHalfTurn(mv.m_angle - cur.theta);  // bearing relative to the heading
    if (mv.m_length <= Safty_MoveBack_Length) return ShortBandRows(d);
    if (mv.m_length <= kMiddleBandMax) return MiddleBandRows(d);
    return LongBandRows(d);
}

// The pose the robot should have once the step is done.
pose_t ExpectedPose(const Step& s, pose_t cur, pose_t aim, const MotionVector& mv) {
    if (IsRotateOnly(mv)) return aim;
    if (IsRun(s)) {
        // 3.14, not PI, and along the current heading over the full vector length (not
        // along the bearing): the expected pose is part of the result, keep both.
        const double r = static_cast<double>(cur.theta) * 3.14 / 180;
        const double along = static_cast<double>(mv.m_length);
        const double sign = s.cmd_move == CMD_MOVE_Forward ? 1.0 : -1.0;
        pose_t p;
        p.x = static_cast<float>(static_cast<double>(cur.x) + sign * (along * std::cos(r)));
        p.y = static_cast<float>(static_cast<double>(cur.y) + sign * (along * std::sin(r)));
        p.theta = cur.theta;
        return p;
    }
    // After a turn of the front or of the rear alike: the bearing of the aim.
    return pose_t{cur.x, cur.y, mv.m_angle};
}

// ---- Early decision table (Basic, V20170302). ----

// Turn table R: the direction comes from the sign and size of d; exactly +-180 turns right.
Step EarlyTurnRows(float d) {
    if (d >= -360 && d < -180) return Turn(CMD_MOVE_TurnLeft, d + 360);
    if (d >= -180 && d < 0) return Turn(CMD_MOVE_TurnRight, -d);
    if (d >= 0 && d < 180) return Turn(CMD_MOVE_TurnLeft, d);
    if (d >= 180 && d <= 360) return Turn(CMD_MOVE_TurnRight, 360 - d);
    return Step{0, d, kInputParameterError, true};
}

Step EarlyStep(pose_t cur, pose_t aim, const MotionVector& mv, bool runs_backward) {
    // Within the length tolerance the aim counts as reached; this difference is not wrapped.
    if (Is_Length_Equal(0, mv.m_length)) return EarlyTurnRows(aim.theta - cur.theta);
    if (Is_Angle_Equal(mv.m_angle, cur.theta)) return Run(CMD_MOVE_Forward);
    const float d = WrapFullTurn(mv.m_angle - cur.theta);
    if (runs_backward) {
        const float tmp = std::fabs(d) - 180;
        if (std::fabs(tmp) < 5 && mv.m_length <= Safty_MoveBack_Length) {
            return Run(CMD_MOVE_Backward);
        }
    }
    return EarlyTurnRows(d);
}

// Brings a heading one turn closer when it lies beyond a full turn.
float NormaliseHeading(float theta) {
    if (theta > 360.0f) theta = theta - 360.0f;
    if (theta < -360.0f) theta = theta + 360.0f;
    return theta;
}

}  // namespace

MCB_t GetMotionCommand(pose_t cur_pose, pose_t aim_pose, pose_t& midpose, int* flag) {
    cur_pose.theta = NormaliseHeading(cur_pose.theta);
    aim_pose.theta = NormaliseHeading(aim_pose.theta);
    return GetMotionCommand_V20170420(cur_pose, aim_pose, midpose, flag);
}

MCB_t GetMotionCommand_V20170420(pose_t cur_pose, pose_t aim_pose, pose_t& midpose, int* flag) {
    MCB_t rec = CommandHeader();
    const MotionVector mv = GetMotionVector(cur_pose, aim_pose);
    const Step step = BandStep(cur_pose, aim_pose, mv);
    const bool made = PutStep(step, mv.m_length, kDisScale, rec);
    if (made) midpose = ExpectedPose(step, cur_pose, aim_pose, mv);
    SetFlag(flag, made);
    return rec;
}

MCB_t GetMotionCommand_V20170308(pose_t cur_pose, pose_t aim_pose, int* flag) {
    MCB_t rec = CommandHeader();
    const MotionVector mv = GetMotionVector(cur_pose, aim_pose);
    SetFlag(flag, PutStep(BandStep(cur_pose, aim_pose, mv), mv.m_length, kDisScale, rec));
    return rec;
}

MCB_t GetMotionCommand_V20170307(pose_t cur_pose, pose_t aim_pose, int* flag) {
    MCB_t rec = CommandHeader();
    const MotionVector mv = GetMotionVector(cur_pose, aim_pose);
    if (IsRotateOnly(mv)) std::cout << kTooSmall << std::endl;
    SetFlag(flag, PutStep(BandStep(cur_pose, aim_pose, mv), mv.m_length, kDisScale, rec));
    return rec;
}

MCB_t GetMotionCommand_V20170302(pose_t cur_pose, pose_t aim_pose) {
    MCB_t rec = CommandHeader();
    const MotionVector mv = GetMotionVector(cur_pose, aim_pose);
    PutStep(EarlyStep(cur_pose, aim_pose, mv, true), mv.m_length, kEarlyDisScale, rec);
    return rec;
}

MCB_t GetMotionCommand_Basic(pose_t cur_pose, pose_t aim_pose) {
    MCB_t rec = CommandHeader();
    const MotionVector mv = GetMotionVector(cur_pose, aim_pose);
    PutStep(EarlyStep(cur_pose, aim_pose, mv, false), mv.m_length, kEarlyDisScale, rec);
    return rec;
}
