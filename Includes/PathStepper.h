// Next single motion command from the robot's current pose to an aim pose: a turn on the
// spot or a straight run, as a record for the command queue. All versions advance one
// shared serial counter and are called from one thread at a time.
#ifndef PATHSTEPPER_H
#define PATHSTEPPER_H

#include "LinkRecords.h"

// Current generator. Headings beyond +-360 are brought one turn closer first. flag is 1
// when a command was produced (midpose then holds the pose expected after it), 0 when not;
// the record of a call with flag 0 must not be sent.
MCB_t GetMotionCommand(pose_t cur_pose, pose_t aim_pose, pose_t& midpose, int* flag);
MCB_t GetMotionCommand_V20170420(pose_t cur_pose, pose_t aim_pose, pose_t& midpose, int* flag);

// Earlier versions, kept for callers that still use them. The first two report a failure
// only on standard output and return a record with cmd_move 0.
MCB_t GetMotionCommand_Basic(pose_t cur_pose, pose_t aim_pose);
MCB_t GetMotionCommand_V20170302(pose_t cur_pose, pose_t aim_pose);
MCB_t GetMotionCommand_V20170307(pose_t cur_pose, pose_t aim_pose, int* flag);
MCB_t GetMotionCommand_V20170308(pose_t cur_pose, pose_t aim_pose, int* flag);

#endif
