#include "LinkFrames.h"

#include <cmath>
#include <cstring>

#include "CRC.h"

namespace {

void Put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v & 0xFF);
}

void Put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>((v >> 16) & 0xFF);
    p[2] = static_cast<unsigned char>((v >> 8) & 0xFF);
    p[3] = static_cast<unsigned char>(v & 0xFF);
}

uint16_t Get16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Get32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Only the two gyro fields of the current layout are signed on the wire.
int Signed16(uint16_t raw) {
    // Two's complement: 0xFF9C is 65436, less 65536 gives -100, which Hundredths turns into -1.00.
    return raw >= 0x8000 ? static_cast<int>(raw) - 0x10000 : raw;
}

// Hundredths to units in single precision on purpose: the readers compare against the float
// quotient, not against a double rounded afterwards.
float Hundredths(int value) {
    return static_cast<float>(value) / 100.0f;
}

uint16_t ToSignedHundredths(float value) {
    double h = std::round(static_cast<double>(value) * 100.0);
    // Converting a NaN or an out-of-range double to int is undefined, so both are settled before
    // the cast: NaN becomes 0, and 400.0, which is 40000 hundredths, is held at 32767 and reads
    // back as 327.67.
    if (std::isnan(h)) h = 0.0;
    if (h < -32768.0) h = -32768.0;
    if (h > 32767.0) h = 32767.0;
    const int v = static_cast<int>(h);
    return static_cast<uint16_t>(v < 0 ? v + 0x10000 : v);
}

void PutCrc(unsigned char* frame, size_t len) {
    // The CRC covers all but its own two bytes. Stored high byte first, it must bring the CRC over
    // the whole frame to 0, which is what FrameIsValid tests.
    const int crc = Crc16_Ccitt(frame, static_cast<int>(len - 2));
    frame[len - 2] = static_cast<unsigned char>(crc >> 8);
    frame[len - 1] = static_cast<unsigned char>(crc & 0xFF);
}

}  // namespace

void BuildSystemFrame(unsigned char cmd_sys, unsigned char (&frame)[CMD_FRAME_LEN]) {
    std::memset(frame, 0, sizeof frame);
    frame[0] = Frame_Head_ARM2STM;
    frame[1] = cmd_sys;
    PutCrc(frame, CMD_FRAME_LEN);
}

void BuildMotionFrame(const MCB_t& cmd_motion, unsigned char (&frame)[CMD_FRAME_LEN]) {
    frame[0] = Frame_Head_ARM2STM;
    frame[1] = 0x00;
    frame[2] = cmd_motion.cmd_move;
    frame[3] = 0x00;
    Put16(frame + 4, cmd_motion.serialnum);
    Put16(frame + 6, cmd_motion.SetSpeed);
    Put16(frame + 8, cmd_motion.SetDis);
    Put16(frame + 10, cmd_motion.SetAngSpeed);
    Put16(frame + 12, cmd_motion.SetAngle);
    PutCrc(frame, CMD_FRAME_LEN);
}

bool FrameIsValid(const unsigned char* frame, size_t len, unsigned char head) {
    if (len < 3 || frame[0] != head) return false;
    // The CRC routine's signature takes a mutable pointer; it only reads.
    return Crc16_Ccitt(const_cast<unsigned char*>(frame), static_cast<int>(len)) == 0;
}

size_t NextFrameStart(const unsigned char* buf, size_t len, unsigned char head) {
    // Starts at 1 because the head at 0 has already failed its check, so a non-empty buffer gives
    // up at least one byte and a caller cannot stay on the same window.
    for (size_t i = 1; i < len; ++i) {
        if (buf[i] == head) return i;
    }
    return len;
}

void DecodeStatusFrame(const unsigned char (&frame)[STATUS_FRAME_LEN], sensor_info& sensor_data,
                       MotionStat_t& motion_stat, MotionRes_t& motion_res) {
    sensor_data.Hall_Left_Total = Get32(frame + 1);
    sensor_data.Hall_Right_Total = Get32(frame + 5);
    sensor_data.GP2Y0A_Left = Get16(frame + 9);
    sensor_data.GP2Y0A_Right = Get16(frame + 11);
    sensor_data.SEN1 = frame[13];
    sensor_data.SEN2 = frame[14];
    motion_stat.State = frame[15];
    sensor_data.IMU7011_Angle = Hundredths(Signed16(Get16(frame + 16)));
    sensor_data.IMU7011_AngleRate = Hundredths(Signed16(Get16(frame + 18)));
    // Bytes 20 to 24 are skipped here and left 0 by EncodeStatusFrame. Of motion_stat only State
    // is set; its other fields keep what the caller had.
    motion_res.serialnum = Get16(frame + 25);
    motion_res.state = frame[27];
}

void EncodeStatusFrame(const sensor_info& sensor_data, const MotionStat_t& motion_stat,
                       const MotionRes_t& motion_res, unsigned char (&frame)[STATUS_FRAME_LEN]) {
    std::memset(frame, 0, sizeof frame);
    frame[0] = Frame_Head_STM2ARM;
    Put32(frame + 1, sensor_data.Hall_Left_Total);
    Put32(frame + 5, sensor_data.Hall_Right_Total);
    Put16(frame + 9, sensor_data.GP2Y0A_Left);
    Put16(frame + 11, sensor_data.GP2Y0A_Right);
    frame[13] = sensor_data.SEN1;
    frame[14] = sensor_data.SEN2;
    frame[15] = motion_stat.State;
    Put16(frame + 16, ToSignedHundredths(sensor_data.IMU7011_Angle));
    Put16(frame + 18, ToSignedHundredths(sensor_data.IMU7011_AngleRate));
    Put16(frame + 25, motion_res.serialnum);
    frame[27] = motion_res.state;
    PutCrc(frame, STATUS_FRAME_LEN);
}

void DecodeEarlierStatusFrame(const unsigned char (&frame)[STATUS_FRAME_LEN], Hall_t& delta_cnt,
                              MPU_t& mpu_data, unsigned char& SEN1, unsigned char& SEN2,
                              Dis_t& dis_data, MotionStat_t& motion_data, MotionRes_t& motion_res) {
    // Every scaled value of this layout is unsigned (0 to 655.35).
    delta_cnt.cntL = Get16(frame + 1);
    delta_cnt.cntR = Get16(frame + 3);
    mpu_data.AngR = Hundredths(Get16(frame + 5));
    mpu_data.AngP = Hundredths(Get16(frame + 7));
    mpu_data.AngY = Hundredths(Get16(frame + 9));
    SEN1 = frame[11];
    SEN2 = frame[12];
    dis_data.disL_cnt = Get16(frame + 13);
    dis_data.disR_cnt = Get16(frame + 15);
    motion_data.State = frame[17];
    motion_data.Speed = Hundredths(Get16(frame + 18));
    motion_data.AngSpeed = Hundredths(Get16(frame + 20));
    motion_data.Accel = Hundredths(Get16(frame + 22));
    motion_res.serialnum = Get16(frame + 24);
    motion_res.state = frame[26];
}

void DecodeCommandFrame(const unsigned char (&frame)[CMD_FRAME_LEN], CommandFrame& out) {
    out.cmd_sys = frame[1];
    out.cmd_motion.serialnum = Get16(frame + 4);
    // Priority has no place in the frame, so it comes back as 0 whatever the sender's record held.
    out.cmd_motion.priority = 0;
    out.cmd_motion.cmd_move = frame[2];
    out.cmd_motion.SetSpeed = Get16(frame + 6);
    out.cmd_motion.SetDis = Get16(frame + 8);
    out.cmd_motion.SetAngSpeed = Get16(frame + 10);
    out.cmd_motion.SetAngle = Get16(frame + 12);
}

int AssembleFrame(unsigned char* buf, size_t len, unsigned char head, size_t& count, size_t got) {
    if (len == 0) return 1;
    if (count > len) count = len;
    // Counts bytes the caller has already put at buf + count. The cap is written as a subtraction,
    // so a huge got can neither overflow nor push count past len.
    count += got < len - count ? got : len - count;
    if (count < len) return 1;
    if (FrameIsValid(buf, len, head)) {
        // Only the count is reset; the frame's bytes stay in buf for the caller to decode.
        count = 0;
        return 0;
    }
    // The window holds no frame; one may still begin at a later head byte inside it.
    const size_t next = NextFrameStart(buf, len, head);
    // With a 30-byte window and the next head at 12, bytes 12 to 29 move to the front, count
    // becomes 18 and the last 12 bytes are cleared. The ranges may overlap, hence memmove.
    std::memmove(buf, buf + next, len - next);
    count = len - next;
    std::memset(buf + count, 0, next);
    return -1;
}

FrameScanStep ScanFrame(const unsigned char* buf, size_t count, size_t frame_len,
                        unsigned char head, bool& in_step) {
    if (count == 0 || frame_len == 0) return FrameScanStep{SCAN_More, 0};
    if (buf[0] != head) {
        const size_t look = count < frame_len ? count : frame_len;
        const void* at = std::memchr(buf + 1, head, look - 1);
        const size_t run =
            at ? static_cast<size_t>(static_cast<const unsigned char*>(at) - buf) : look;
        if (!in_step) {
            const void* any = std::memchr(buf, head, count);
            return FrameScanStep{
                SCAN_Noise,
                any ? static_cast<size_t>(static_cast<const unsigned char*>(any) - buf) : count};
        }
        // A frame was due here: its window is one broken frame, up to a head inside it.
        if (at == nullptr && count < frame_len) return FrameScanStep{SCAN_More, 0};
        in_step = at == nullptr;
        return FrameScanStep{SCAN_Broken, run};
    }
    if (count < frame_len) return FrameScanStep{SCAN_More, 0};
    if (FrameIsValid(buf, frame_len, head)) {
        in_step = true;
        return FrameScanStep{SCAN_Frame, frame_len};
    }
    const size_t next = NextFrameStart(buf, frame_len, head);
    if (!in_step) return FrameScanStep{SCAN_Noise, next};
    in_step = next == frame_len;
    return FrameScanStep{SCAN_Broken, next};
}
