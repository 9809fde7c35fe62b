// Uses the installed headers by their bare names and calls into both libraries.
#include "LinkFrames.h"
#include "LinkRecords.h"
#include "SerialLink.h"

#include <cstdio>
#include <sstream>

int main() {
    int faults = 0;

    // The nine ASCII digits are the usual check input for a CRC-16, so a wrong polynomial or start
    // value shows here without building a frame.
    unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (Crc16_Ccitt(check, sizeof check) != 0x29B1) {
        std::puts("CRC check value differs");
        ++faults;
    }

    // The braces zero the fields not set below, so the frame is built from known values.
    MCB_t block{};
    block.serialnum = 7;
    block.cmd_move = CMD_MOVE_Forward;
    block.SetSpeed = 300;
    unsigned char frame[CMD_FRAME_LEN];
    BuildMotionFrame(block, frame);
    CommandFrame back{};
    DecodeCommandFrame(frame, back);
    // Checks the frame itself, by length and head, as well as the decoded fields, since a decoder
    // alone could return the right numbers from a malformed frame.
    if (!FrameIsValid(frame, CMD_FRAME_LEN, Frame_Head_ARM2STM) || back.cmd_motion.serialnum != 7 ||
        back.cmd_motion.SetSpeed != 300) {
        std::puts("motion frame does not round-trip");
        ++faults;
    }

    std::ostringstream text;
    text << back.cmd_motion;
    if (text.str().empty()) {
        std::puts("record has no text form");
        ++faults;
    }

    // A port object that never opened must be destroyable without touching descriptors.
    {
        // The inner scope runs the destructor before the verdict, so a crash there fails the
        // program.
        COM_UART port;
        USI_t stats = port.COM_Statistics();
        if (stats.cnt_send != 0 || stats.cnt_recv != 0) {
            std::puts("fresh port has counts");
            ++faults;
        }
    }

    std::printf("package consumer: %s\n", faults == 0 ? "ok" : "FAILED");
    return faults == 0 ? 0 : 1;
}
