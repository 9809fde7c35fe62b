// Names and signal numbers through which the processes of the robot program meet.
// The node uses MQ_Command, shm_msg01, sem_msg01 and the three motion signals; the rest
// are reserved for the other levels.
#ifndef ROBOT_DEFINES_IPC_H
#define ROBOT_DEFINES_IPC_H

#define MQ_Command "/MQ_Command"
#define msg_queue01 "/mq_node01"
#define msg_queue12 "/mq_node12"
#define msg_queue13 "/mq_node13"
#define msg_queue23 "/mq_node23"
#define SEM_PIDLIST "/sem_pidlist"
#define shm_msg01 "/shm_node01"
#define sem_msg01 "sem_node01"
#define shm_msg12 "/shm_node12"
#define sem_msg12 "sem_node12"
#define Shm_Name_AimPose "/shm_aimpose"
#define Sem_Name_AimPose "/sem_aimpose"
#define Sem_Name_takephoto "/sem_takephoto"
#define Sem_Name_VisionLocation "/sem_visionlocation"

// Absolute Linux signal numbers in the real-time range, not offsets from SIGRTMIN.
#define SIG_GlobalPath_Updated 64
#define SIG_GlobalPath_RePlan 63
#define SIG_LocalPath_Updated 62
#define SIG_Pose_Updated 61
#define SIG_INIT_L0 34
#define SIG_INIT_L1 35
#define SIG_INIT_L2 36
#define SIG_INIT_L3 37
#define SIG_Vision_Nav_Start 38
#define SIG_CMD_MOTION_FORWARD 39
#define SIG_CMD_MOTION_TURNLEFT 40
#define SIG_CMD_MOTION_STOP 41

#endif
