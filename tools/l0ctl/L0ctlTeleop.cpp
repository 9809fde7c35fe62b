/*
 * Turns raw terminal bytes into teleop keys, and keys into motion commands. The decoder takes one
 * key from the front of the buffer and reports how many bytes it used; the caller drops those
 * before the next call, and gathers more input when none were used. The key then selects the
 * command to build.
 */
#include "L0ctlTeleop.h"

#include "COM_Protocol.h"

int DecodeTeleopKey(const char* buf, size_t len, size_t& used) {
    used = 0;
    if (len == 0) return KEY_None;
    const char c = buf[0];
    if (c == 0x1B) {
        if (len < 2) return KEY_None;  // maybe the start of an arrow
        if (buf[1] != '[' && buf[1] != 'O') {
            used = 1;  // a lone Escape
            return KEY_None;
        }
        // CSI: parameter bytes, then one final byte.
        size_t i = 2;
        while (i < len && buf[i] >= 0x30 && buf[i] <= 0x3F) ++i;
        // No final byte yet: `used` stays 0, so the sequence can be decoded whole once the rest
        // has come.
        if (i >= len) return KEY_None;
        // Parameters are skipped, so ESC [ 1 ; 5 C takes six bytes and still means right.
        used = i + 1;
        switch (buf[i]) {
            case 'A':
                return KEY_Forward;
            case 'B':
                return KEY_Backward;
            case 'C':
                return KEY_Right;
            case 'D':
                return KEY_Left;
            default:
                return KEY_None;
        }
    }
    used = 1;
    switch (c) {
        case 'w':
        case 'W':
            return KEY_Forward;
        case 's':
        case 'S':
            return KEY_Backward;
        case 'a':
        case 'A':
            return KEY_Left;
        case 'd':
        case 'D':
            return KEY_Right;
        case ' ':
            return KEY_Stop;
        case 'q':
        case 'Q':
        case 0x03:  // Ctrl-C, when the terminal hands it over as a byte
        case 0x04:  // Ctrl-D
            return KEY_Quit;
        default:
            return KEY_None;
    }
}

MCB_t TeleopCommand(int key, const TeleopRequest& req, uint16_t serial) {
    MCB_t cmd{};
    if (key == KEY_Forward || key == KEY_Backward)
        cmd = MakeCommand(key == KEY_Forward ? CMD_MOVE_Forward : CMD_MOVE_Backward, req.step_mm,
                          serial);
    else if (key == KEY_Left || key == KEY_Right)
        cmd = MakeCommand(key == KEY_Left ? CMD_MOVE_TurnLeft : CMD_MOVE_TurnRight, req.step_deg,
                          serial);
    else
        cmd = MakeCommand(CMD_MOVE_Stop, 0, serial);
    // Set last, because each branch above replaces the whole struct.
    cmd.SetSpeed = req.speed;
    return cmd;
}
