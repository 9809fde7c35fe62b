// Codes of the serial protocol between the board and the motion controller.
#ifndef COM_PROTOCOL_H
#define COM_PROTOCOL_H

#define Frame_Head_STM2ARM 0x11
#define Frame_Head_ARM2STM 0x42

// Frame lengths on the wire.
#define CMD_FRAME_LEN 16
#define STATUS_FRAME_LEN 30

#define CMD_SYS_Init 0x01
#define CMD_SYS_Sleep 0x02
#define CMD_SYS_Shut 0x04

// One bit of the upper nibble per motion; bit 0 marks the free variant.
#define CMD_MOVE_Stop 0xFF
#define CMD_MOVE_Forward 0x80
#define CMD_MOVE_Forward_Free 0x81
#define CMD_MOVE_Backward 0x40
#define CMD_MOVE_Backward_Free 0x41
#define CMD_MOVE_TurnLeft 0x20
#define CMD_MOVE_TurnLeft_Free 0x21
#define CMD_MOVE_TurnRight 0x10
#define CMD_MOVE_TurnRight_Free 0x11

#define STAT_MOVE_STOP 0x01
#define STAT_MOVE_FORWARD 0x02
#define STAT_MOVE_BACKWARD 0x04
#define STAT_MOVE_TURNLEFT 0x08
#define STAT_MOVE_TURNRIGHT 0x10
#define STAT_MOVE_ERROR 0xFF

// Bits of a status frame's SEN1: each safety condition sets its own group.
#define SEN1_DROP 0x0F
#define SEN1_SUSPEND 0x30
#define SEN1_COMPACT 0xC0

#define ME_STATE_Init 0xF1
#define ME_STATE_Running 0xF2
#define ME_STATE_Done 0xF3
#define ME_STATE_ABORT1 0xE1  // cut short by a new command
#define ME_STATE_ABORT2 0xE2  // drop
#define ME_STATE_ABORT3 0xE3  // suspend
#define ME_STATE_ABORT4 0xE4  // compact

#define RES_DONE 0x01
#define RES_ABORT_1 0x02
#define RES_ABORT_2 0x04
#define RES_ABORT_3 0x08
#define RES_ABORT_4 0x10
#define RES_ABORT_ERROR 0xFF

#endif
