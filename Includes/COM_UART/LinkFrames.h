// Frame encoding and decoding on byte buffers. No descriptors, no printing, no locks:
// COM_UART moves the bytes, the simulator and the tests reuse the same functions.
#ifndef LINKFRAMES_H
#define LINKFRAMES_H

#include <cstddef>
#include <cstdint>

#include "COM_Protocol.h"
#include "LinkRecords.h"

// Command frames (board to controller). Every byte of `frame` is written.
void BuildSystemFrame(unsigned char cmd_sys, unsigned char (&frame)[CMD_FRAME_LEN]);
void BuildMotionFrame(const MCB_t& cmd_motion, unsigned char (&frame)[CMD_FRAME_LEN]);

// True when `frame` starts with `head` and the CRC over all `len` bytes (data followed by
// its own CRC) is zero. The CRC is computed only when the head is right.
bool FrameIsValid(const unsigned char* frame, size_t len, unsigned char head);

// Index of the first byte after byte 0 that equals `head`, or `len` when there is none:
// where a reader that found a broken frame starts looking again.
size_t NextFrameStart(const unsigned char* buf, size_t len, unsigned char head);

// Status frame of the current layout. Decoding writes only the fields the frame carries
// and must be given a frame that passed FrameIsValid.
void DecodeStatusFrame(const unsigned char (&frame)[STATUS_FRAME_LEN], sensor_info& sensor_data,
                       MotionStat_t& motion_stat, MotionRes_t& motion_res);
// Inverse of DecodeStatusFrame for a controller stand-in: the angles are rounded to
// hundredths of a degree; bytes 20..24 are zero.
void EncodeStatusFrame(const sensor_info& sensor_data, const MotionStat_t& motion_stat,
                       const MotionRes_t& motion_res, unsigned char (&frame)[STATUS_FRAME_LEN]);

// Status frame of the earlier layout.
void DecodeEarlierStatusFrame(const unsigned char (&frame)[STATUS_FRAME_LEN], Hall_t& delta_cnt,
                              MPU_t& mpu_data, unsigned char& SEN1, unsigned char& SEN2,
                              Dis_t& dis_data, MotionStat_t& motion_data, MotionRes_t& motion_res);

// Command frame parsed back into its parts (for the controller stand-in and tests).
// `cmd_sys` is byte 1; for a motion frame it is 0 and `cmd_motion` holds the block
// (priority 0, since it is not transmitted).
struct CommandFrame {
    unsigned char cmd_sys;
    MCB_t cmd_motion;
};
void DecodeCommandFrame(const unsigned char (&frame)[CMD_FRAME_LEN], CommandFrame& out);

// Reassembly of fixed-length frames from a byte stream that may split, join or corrupt them.
// A reader keeps the bytes of an incomplete frame at the start of `buf` (capacity `len`) and
// their number in `count`; it reads at most `len - count` further bytes to `buf + count` and
// hands their number to AssembleFrame. Results:
//   0  buf holds a whole frame that passed FrameIsValid; count is back to 0 and the frame
//      stays in buf for decoding;
//   1  no whole frame yet (the bytes are kept);
//  -1  the `len` bytes were not a frame: the bytes before the next `head` are dropped and the
//      rest moved to the start of buf, so a frame that began inside the window is kept.
// Never reads or writes outside buf[0, len); allocates nothing.
int AssembleFrame(unsigned char* buf, size_t len, unsigned char head, size_t& count, size_t got);

// The scan of a receiver that reads whatever the line holds: `count` pending bytes at `buf`,
// of which the first `taken` bytes are settled by each step and leave the front. A broken frame
// is the window where a frame was due that fails its check, by its head or its CRC; the bytes
// before the next head inside it go with it. When it held no other head the next frame is due
// right after it; otherwise the scan is out of step, and until a frame passes every byte it
// drops, false heads included, is noise.
enum FrameScanResult {
    SCAN_Frame = 0,  // `taken` bytes (one frame) passed the check
    SCAN_More,       // no decision without more bytes; `taken` is 0
    SCAN_Broken,     // `taken` bytes are a broken frame
    SCAN_Noise,      // `taken` bytes are noise
};
struct FrameScanStep {
    int result;  // FrameScanResult
    size_t taken;
};
// `in_step`: a frame is due at buf[0]; true after a good frame (and at the start of a line).
FrameScanStep ScanFrame(const unsigned char* buf, size_t count, size_t frame_len,
                        unsigned char head, bool& in_step);

#endif
