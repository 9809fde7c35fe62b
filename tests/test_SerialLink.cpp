#include "SerialLink.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "LinkFrames.h"
#include "PtyPeer.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Bytes = std::vector<unsigned char>;

// The controller's end of the line is the master of a pseudo-terminal; COM_UART opens the
// slave. A second descriptor on the slave lets the test see how many bytes wait for a read.
class PtyLine : public testing::Test {
protected:
    // The slave can be opened only after grantpt and unlockpt, hence the order. O_NOCTTY keeps the
    // terminal from becoming the test process's controlling one. The observer also holds the slave
    // open while links come and go, so the master sees no hang-up between them.
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        char name[128];
        ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
        slave_path_ = name;
        observer_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(observer_, 0);
    }
    // This also runs after a SetUp that failed half way; the -1 start values tell which
    // descriptors were really opened.
    void TearDown() override {
        if (observer_ >= 0) close(observer_);
        if (master_ >= 0) close(master_);
    }

    // A fatal assertion here leaves only this helper, not the test that called it. The bytes must
    // go out in one write, since several tests depend on the reader finding them together.
    void WriteLine(const Bytes& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits until at least n bytes written on the master are ready for the slave's reader.
    void WaitPending(size_t n) {
        // Bytes need a moment to cross the pseudo-terminal. Without this wait, a Recv that returns
        // 1 could mean "not there yet" instead of "no whole frame". It gives up after about 2 s.
        for (int i = 0; i < 2000 && Pending() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(Pending(), n);
    }
    // FIONREAD counts the bytes waiting in the slave's queue without taking them. The queue is
    // shared by all descriptors on the slave, so the count falls as soon as the link reads.
    size_t Pending() {
        int n = 0;
        if (ioctl(observer_, FIONREAD, &n) != 0) return 0;
        return static_cast<size_t>(n);
    }

    // Everything the class wrote, read on the controller's end.
    Bytes ReadLine(size_t n) {
        Bytes out;
        // Asks for no more than n bytes in total, so a surplus byte stays on the line for
        // MasterHasInput to find. A silence of 2 s ends the loop with a short result, and the
        // caller's comparison fails instead of hanging.
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            unsigned char buf[64];
            const ssize_t got = read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // Waits 50 ms before it says no, so that bytes still on their way are noticed.
    bool MasterHasInput() {
        pollfd p{master_, POLLIN, 0};
        return poll(&p, 1, 50) > 0;
    }

    int master_ = -1;
    int observer_ = -1;
    std::string slave_path_;
};

// The serial number tells one test frame from another. The sensor fields hold differing values in
// both halves of their words, so swapped bytes or fields would show.
Bytes StatusFrame(uint16_t serialnum, float angle = -2.0f) {
    sensor_info s{angle, 1.5f, 400, 500, 0x31, 0x07, 65536, 0x0A0B0C0D, 0, 0};
    unsigned char frame[STATUS_FRAME_LEN];
    EncodeStatusFrame(s, MotionStat_t{STAT_MOVE_TURNRIGHT, 0, 0, 0},
                      MotionRes_t{serialnum, ME_STATE_Done}, frame);
    return Bytes(frame, frame + STATUS_FRAME_LEN);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Whether the object's own bytes contain `needle`: the receive buffer lives inside it, so
// this shows what it holds without a test-only accessor.
bool ObjectHolds(const COM_UART& link, const Bytes& needle) {
    const auto* raw = reinterpret_cast<const unsigned char*>(&link);
    return std::search(raw, raw + sizeof link, needle.begin(), needle.end()) != raw + sizeof link;
}

struct Current {
    sensor_info s;
    MotionStat_t m;
    MotionRes_t r;
};

Current Sentinel() {
    Current c;
    // A pattern instead of zeros makes untouched fields recognisable: a 16-bit field that Recv
    // leaves alone still reads 0xA5A5. It fills the padding too, so whole records can be compared
    // with memcmp.
    std::memset(&c, 0xA5, sizeof c);
    return c;
}

}  // namespace

TEST_F(PtyLine, CommandFramesArriveByteExact) {
    COM_UART link(&slave_path_[0]);
    ASSERT_EQ(link.COM_UART_Init(), 0);

    ASSERT_EQ(link.COM_System(CMD_SYS_Init), 0);
    EXPECT_EQ(ReadLine(16), (Bytes{0x42, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x74}));

    // Two blocks that differ only in priority put the same bytes on the line, once each.
    for (uint8_t priority : {0, 200}) {
        // Words go out high byte first: the serial number 258 appears as 0x01 0x02, speed 800 as
        // 0x03 0x20 and distance 1000 as 0x03 0xE8. The priority has no place in the frame.
        MCB_t mcb{258, priority, CMD_MOVE_Forward, 800, 1000, 800, 0};
        ASSERT_EQ(link.COM_Motion(mcb), 0);
        EXPECT_EQ(ReadLine(16), (Bytes{0x42, 0x00, 0x80, 0x00, 0x01, 0x02, 0x03, 0x20, 0x03, 0xE8,
                                       0x03, 0x20, 0x00, 0x00, 0x3B, 0xCC}));
    }
    // ReadLine took exactly 16 bytes each time, so a frame sent twice would still be lying here.
    EXPECT_FALSE(MasterHasInput());

    // The counters are the object's own record; nothing on the line changes them.
    const USI_t stats = link.COM_Statistics();
    const USI_t zero{};
    EXPECT_EQ(std::memcmp(&stats, &zero, sizeof zero), 0);
}

TEST_F(PtyLine, PortIsRawEightNOneAt115200) {
    COM_UART link(&slave_path_[0]);
    ASSERT_EQ(link.COM_UART_Init(), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(observer_, &t), 0);
    // The settings belong to the terminal, not to a descriptor, so the observer sees what the link
    // has set.
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    // With IXON the driver would swallow 0x11 and 0x13 as flow control, and 0x11 is the very byte
    // that opens a status frame. ICRNL would turn each 0x0D in a frame into 0x0A and break its
    // checksum.
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(t.c_iflag & IXANY, tcflag_t(IXANY));
    // With both at 0 a read returns at once with whatever is there, even nothing. This is what
    // lets Recv be polled without stalling its caller.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

// Another program on the same line may change its settings at any time (a terminal program's
// raw mode, stty): the reads still return at once, and the node's settings come back.
TEST_F(PtyLine, ReadsNeverWaitWhateverAnotherProgramSetsAndTheSettingsComeBack) {
    COM_UART link(&slave_path_[0]);
    ASSERT_EQ(link.COM_UART_Init(), 0);
    EXPECT_EQ(link.KeepSettings(), 0);
    struct Change {
        const char* name;
        void (*apply)(termios&);
    } changes[] = {
        {"VMIN 1", [](termios& t) { t.c_cc[VMIN] = 1; }},
        {"VMIN 30 VTIME 50", [](termios& t) { t.c_cc[VMIN] = 30, t.c_cc[VTIME] = 50; }},
        {"canonical with echo", [](termios& t) { t.c_lflag |= ICANON | ECHO; }},
        {"CR to NL", [](termios& t) { t.c_iflag |= ICRNL; }},
        {"9600 baud", [](termios& t) { cfsetispeed(&t, B9600), cfsetospeed(&t, B9600); }},
    };
    for (const Change& c : changes) {
        termios t{};
        ASSERT_EQ(tcgetattr(observer_, &t), 0);
        c.apply(t);
        ASSERT_EQ(tcsetattr(observer_, TCSANOW, &t), 0);
        // Should the read wait for a byte, one comes after 3 s and ends the wait.
        std::promise<void> returned;
        std::thread late([this, done = returned.get_future()] {
            if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
                WriteLine(Bytes{0x00});
        });
        Current rec = Sentinel();
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(link.Recv(rec.s, rec.m, rec.r), 1) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500))
            << c.name;
        returned.set_value();
        late.join();
        EXPECT_EQ(link.KeepSettings(), 1) << c.name;
        EXPECT_EQ(link.KeepSettings(), 0) << c.name;
        ASSERT_EQ(tcgetattr(observer_, &t), 0);
        EXPECT_EQ(t.c_cc[VMIN], 0) << c.name;
        EXPECT_EQ(t.c_cc[VTIME], 0) << c.name;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << c.name;
        EXPECT_EQ(t.c_iflag & ICRNL, 0u) << c.name;
        EXPECT_EQ(cfgetispeed(&t), B115200) << c.name;
        link.CutPending();
        tcflush(observer_, TCIFLUSH);
    }
}

TEST_F(PtyLine, ControlBytesCrossTheLineUnchanged) {
    // Line feeds, carriage returns, XON/XOFF and signal characters are ordinary data here.
    COM_UART link(&slave_path_[0]);
    ASSERT_EQ(link.COM_UART_Init(), 0);
    // The fields are built from bytes a terminal would act on: 0x0D 0x0A are carriage return and
    // line feed, 0x11 0x13 are XON and XOFF, 0x03 0x04 are Ctrl-C and Ctrl-D, and 0x1A is Ctrl-Z.
    MCB_t mcb{0x0D0A, 0, CMD_MOVE_Stop, 0x1113, 0x0304, 0x1A7F, 0x0A0D};
    ASSERT_EQ(link.COM_Motion(mcb), 0);
    unsigned char want[CMD_FRAME_LEN];
    // The expected bytes come from the frame builder, because this test is about the line leaving
    // them alone and not about their layout.
    BuildMotionFrame(mcb, want);
    EXPECT_EQ(ReadLine(16), Bytes(want, want + CMD_FRAME_LEN));
    EXPECT_FALSE(MasterHasInput());

    // The same kind of bytes in the other direction, where the input flags and signal characters
    // would do their damage.
    sensor_info s{-0.1f, 0.0f, 0x0D0A, 0x1113, 0x03, 0x7F, 0x1A1C1D1E, 0x0A0A0D0D, 0, 0};
    unsigned char frame[STATUS_FRAME_LEN];
    EncodeStatusFrame(s, MotionStat_t{0x04, 0, 0, 0}, MotionRes_t{0x1315, 0x0A}, frame);
    WriteLine(Bytes(frame, frame + STATUS_FRAME_LEN));
    WaitPending(STATUS_FRAME_LEN);
    Current c = Sentinel();
    ASSERT_EQ(link.Recv(c.s, c.m, c.r), 0);
    EXPECT_EQ(c.s.GP2Y0A_Left, 0x0D0A);
    EXPECT_EQ(c.s.GP2Y0A_Right, 0x1113);
    EXPECT_EQ(c.s.SEN1, 0x03);
    EXPECT_EQ(c.s.SEN2, 0x7F);
    EXPECT_EQ(c.s.Hall_Left_Total, 0x1A1C1D1Eu);
    EXPECT_EQ(c.s.Hall_Right_Total, 0x0A0A0D0Du);
    EXPECT_EQ(c.r.serialnum, 0x1315);
    EXPECT_EQ(c.r.state, 0x0A);
}

TEST_F(PtyLine, StatusFramesWrittenOnTheLineAreRead) {
    COM_UART link;
    ASSERT_EQ(link.COM_UART_Init(slave_path_), 0);
    Current c = Sentinel();
    EXPECT_EQ(link.Recv(c.s, c.m, c.r), 1);  // nothing yet, and no waiting

    WriteLine(StatusFrame(0x0102, -295.36f));
    WaitPending(STATUS_FRAME_LEN);
    ASSERT_EQ(link.Recv(c.s, c.m, c.r), 0);
    EXPECT_EQ(c.s.IMU7011_Angle, -295.36f);
    EXPECT_EQ(c.s.IMU7011_AngleRate, 1.5f);
    EXPECT_EQ(c.s.GP2Y0A_Left, 400);
    EXPECT_EQ(c.s.GP2Y0A_Right, 500);
    EXPECT_EQ(c.s.SEN1, 0x31);
    EXPECT_EQ(c.s.SEN2, 0x07);
    EXPECT_EQ(c.s.Hall_Left_Total, 65536u);
    EXPECT_EQ(c.s.Hall_Right_Total, 0x0A0B0C0Du);
    EXPECT_EQ(c.s.Hall_Left_Delta, 0xA5A5);  // not carried: the caller's value stays
    EXPECT_EQ(c.m.State, STAT_MOVE_TURNRIGHT);
    EXPECT_EQ(c.m.Speed, Sentinel().m.Speed);
    EXPECT_EQ(c.r.serialnum, 0x0102);
    EXPECT_EQ(c.r.state, ME_STATE_Done);
    // The frame was consumed by the call above; a second poll must not deliver it again.
    EXPECT_EQ(link.Recv(c.s, c.m, c.r), 1);

    // The earlier layout's reader shares the same line and assembly.
    Bytes earlier(STATUS_FRAME_LEN, 0x00);
    earlier[0] = 0x11;
    earlier[1] = 0x00, earlier[2] = 0x05;   // cntL
    // 0x8CA0 is 36000, in hundredths of a degree. It exceeds 32767, so reading it as a signed
    // 16-bit number would give a negative angle.
    earlier[9] = 0x8C, earlier[10] = 0xA0;  // AngY 360.00
    earlier[17] = STAT_MOVE_STOP;
    earlier[24] = 0x00, earlier[25] = 0x09;  // serialnum
    earlier[26] = ME_STATE_Init;
    // The checksum covers the first 28 bytes and follows them high byte first. It has to be
    // computed after all the fields are set.
    const int crc = Crc16_Ccitt(earlier.data(), 28);
    earlier[28] = static_cast<unsigned char>(crc >> 8), earlier[29] = crc & 0xFF;
    WriteLine(earlier);
    WaitPending(STATUS_FRAME_LEN);
    Hall_t hall{};
    MPU_t mpu{};
    // Both start at 1, so that the 0 expected below proves that the reader wrote it.
    unsigned char sen1 = 1, sen2 = 1;
    Dis_t dis{};
    MotionStat_t m{};
    MotionRes_t r{};
    ASSERT_EQ(link.Recv(hall, mpu, sen1, sen2, dis, m, r), 0);
    EXPECT_EQ(hall.cntL, 5);
    EXPECT_EQ(mpu.AngY, 360.00f);
    EXPECT_EQ(sen1, 0);
    EXPECT_EQ(m.State, STAT_MOVE_STOP);
    EXPECT_EQ(r.serialnum, 9);
    EXPECT_EQ(r.state, ME_STATE_Init);
}

TEST_F(PtyLine, FrameInPiecesIsDecodedExactlyOnce) {
    const Bytes frame = StatusFrame(77);
    // Each split adds up to the 30 bytes of a frame: the head alone and then the rest, a cut in
    // the middle, and one byte at a time.
    const std::vector<std::vector<size_t>> splits = {{1, 29}, {13, 17}, std::vector<size_t>(30, 1)};
    for (const auto& pieces : splits) {
        // A new link for each split, so that nothing buffered in the previous round can help or
        // spoil this one.
        COM_UART link(&slave_path_[0]);
        ASSERT_EQ(link.COM_UART_Init(), 0);
        Current c = Sentinel();
        size_t at = 0;
        int decoded = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            WriteLine(Bytes(frame.begin() + at, frame.begin() + at + pieces[i]));
            at += pieces[i];
            // Waiting for just this piece is enough, since the previous Recv emptied the line.
            WaitPending(pieces[i]);
            const int res = link.Recv(c.s, c.m, c.r);
            // Each piece but the last returns 1: an unfinished frame is not an error, however many
            // polls it takes.
            EXPECT_EQ(res, at == frame.size() ? 0 : 1) << "after " << at << " bytes";
            EXPECT_EQ(Pending(), 0u);  // each piece was taken, not dropped or left behind
            decoded += res == 0;
            // Only the byte-by-byte split passes through 29; the others jump to 30 from 1 or 13.
            if (at == 29) {
                // The 29 bytes are held for the next poll, not dropped.
                EXPECT_TRUE(ObjectHolds(link, Bytes(frame.begin(), frame.begin() + 29)));
            }
        }
        EXPECT_EQ(link.Recv(c.s, c.m, c.r), 1);
        EXPECT_EQ(decoded, 1);
        EXPECT_EQ(c.r.serialnum, 77);
        EXPECT_EQ(c.s.IMU7011_Angle, -2.0f);
        // After a good frame nothing of it stays in the receive buffer.
        EXPECT_FALSE(ObjectHolds(link, Bytes(frame.begin(), frame.begin() + 16)));
    }
}

TEST_F(PtyLine, GarbageAndCutFramesCostOneBrokenFrameAtMostAndNoGoodOne) {
    // Everything arrives at once and is taken in one read; every good frame behind the damage
    // comes out, a frame due that fails counts once, and what is dropped out of step is noise.
    const Bytes a = StatusFrame(0x0A0A), b = StatusFrame(0x0B0B), c = StatusFrame(0x0C0C);
    Bytes wrong_head = a;
    wrong_head[0] = 0x12;  // with a CRC that is right over the bytes
    const int crc = Crc16_Ccitt(wrong_head.data(), 28);
    wrong_head[28] = static_cast<unsigned char>(crc >> 8), wrong_head[29] = crc & 0xFF;
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<int> results;  // of Recv until 1
        uint64_t noise;
    } cases[] = {
        {"garbage before a frame",
         Concat({Bytes{0x00, 0xFF, 0x42, 0x7E, 0x55}, b, c}),
         {-1, 0, 0},
         0},
        {"frame cut short by a new one",
         Concat({Bytes(a.begin(), a.begin() + 13), b, c}),
         {-1, 0, 0},
         0},
        {"false heads between frames",
         Concat({b, Bytes(80, Frame_Head_STM2ARM), c}),
         {0, -1, 0},
         79},
        {"a frame under a wrong head", Concat({wrong_head, b, c}), {-1, 0, 0}, 0},
        {"garbage after a frame cut by another",
         Concat({Bytes(a.begin(), a.begin() + 13), Bytes(a.begin(), a.begin() + 5),
                 Bytes{0x00, 0xFF, 0x42}, b, c}),
         {-1, 0, 0},
         8},
    };
    for (const Case& k : cases) {
        COM_UART link(&slave_path_[0]);
        ASSERT_EQ(link.COM_UART_Init(), 0);
        WriteLine(k.stream);
        WaitPending(k.stream.size());
        Current rec = Sentinel();
        std::vector<int> results;
        std::vector<uint16_t> serials;
        for (int res; results.size() < 10 && (res = link.Recv(rec.s, rec.m, rec.r)) != 1;) {
            results.push_back(res);
            if (res == 0) serials.push_back(rec.r.serialnum);
            EXPECT_EQ(Pending(), 0u) << k.name << ": the first read takes all the line holds";
        }
        EXPECT_EQ(results, k.results) << k.name;
        EXPECT_EQ(serials, (std::vector<uint16_t>{0x0B0B, 0x0C0C})) << k.name;
        EXPECT_EQ(link.NoiseBytes(), k.noise) << k.name;
    }
}

TEST_F(PtyLine, EachFrameDueIsGoodOrBrokenByItsHeadAndItsCrc) {
    // Frames written one at a time, each read before the next is written.
    const Bytes good = StatusFrame(0x0A0A);
    for (size_t i = 1; i < STATUS_FRAME_LEN; ++i) {
        // The bit flips below must not make or meet a head inside the frame.
        ASSERT_NE(good[i], Frame_Head_STM2ARM) << i;
        ASSERT_NE(good[i] ^ 0x80, Frame_Head_STM2ARM) << i;
    }
    Bytes wrong_head = good;
    wrong_head[0] = 0x12;  // with a CRC that is right over the bytes
    const int crc = Crc16_Ccitt(wrong_head.data(), 28);
    wrong_head[28] = static_cast<unsigned char>(crc >> 8), wrong_head[29] = crc & 0xFF;
    auto flipped = [&](size_t i, unsigned char bit) {
        Bytes f = good;
        f[i] ^= bit;
        return f;
    };
    // A frame with a head inside it: the scan loses step there, and what it drops then is noise.
    Bytes false_head = good;
    false_head[10] = Frame_Head_STM2ARM;
    struct Case {
        std::string name;
        std::vector<Bytes> writes;
        std::vector<std::vector<int>> results;  // of Recv after each write, until 1
        uint64_t noise;
    };
    std::vector<Case> cases = {
        {"a good frame", {good}, {{0}}, 0},
        {"nothing on the line", {Bytes{}}, {{}}, 0},
        {"wrong head, then a CRC error",
         {good, wrong_head, flipped(22, 0x01)},
         {{0}, {-1}, {-1}},
         0},
        {"wrong head first on the line", {wrong_head, good}, {{-1}, {0}}, 0},
        {"two wrong heads in a row",
         {good, wrong_head, wrong_head, good},
         {{0}, {-1}, {-1}, {0}},
         0},
        {"a head inside a broken frame", {good, false_head, good}, {{0}, {-1}, {0}}, 20},
    };
    for (size_t i = 1; i < STATUS_FRAME_LEN; ++i) {
        const unsigned char other = (good[i] ^ 0x01) == Frame_Head_STM2ARM ? 0x02 : 0x01;
        cases.push_back({"bit 7 of byte " + std::to_string(i) + ", then another",
                         {good, flipped(i, 0x80), flipped(i, other), good},
                         {{0}, {-1}, {-1}, {0}},
                         0});
    }
    for (const Case& k : cases) {
        COM_UART link(&slave_path_[0]);
        ASSERT_EQ(link.COM_UART_Init(), 0);
        for (size_t w = 0; w < k.writes.size(); ++w) {
            if (!k.writes[w].empty()) {
                WriteLine(k.writes[w]);
                WaitPending(k.writes[w].size());
            }
            Current rec = Sentinel();
            std::vector<int> results;
            for (int res; results.size() < 5 && (res = link.Recv(rec.s, rec.m, rec.r)) != 1;)
                results.push_back(res);
            EXPECT_EQ(results, k.results[w]) << k.name << ", write " << w;
        }
        EXPECT_EQ(link.NoiseBytes(), k.noise) << k.name;
    }
}

TEST_F(PtyLine, BrokenFrameChangesNoRecordAndOnlyTheEarlierReaderSaysSo) {
    COM_UART link(&slave_path_[0]);
    ASSERT_EQ(link.COM_UART_Init(), 0);

    Bytes bad = StatusFrame(5);
    // One flipped bit leaves head and length intact, so only the checksum can reveal the damage.
    bad[16] ^= 0x01;
    WriteLine(bad);
    WaitPending(STATUS_FRAME_LEN);
    Current c = Sentinel();
    const Current before = c;
    CaptureStdout();
    EXPECT_EQ(link.Recv(c.s, c.m, c.r), -1);
    EXPECT_EQ(GetCapturedStdout(), "");
    // The whole record is compared, padding included: a decoder that stored fields before checking
    // the frame would be caught here.
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);

    // On top of the earlier 0x01 this leaves a difference of 0x02 from the good frame, so it is
    // still damaged but not the same bytes again.
    bad[16] ^= 0x03;  // another damage of the frame due next
    WriteLine(bad);
    WaitPending(STATUS_FRAME_LEN);
    struct Earlier {
        Hall_t hall;
        MPU_t mpu;
        unsigned char sen1, sen2;
        Dis_t dis;
        MotionStat_t m;
        MotionRes_t r;
    } e;
    std::memset(&e, 0x5A, sizeof e);
    const Earlier e_before = e;
    CaptureStdout();
    EXPECT_EQ(link.Recv(e.hall, e.mpu, e.sen1, e.sen2, e.dis, e.m, e.r), -1);
    // The two readers differ in this: the one for the current layout stayed silent above and left
    // the reporting to its caller, while this one prints. The text is compared exactly.
    EXPECT_EQ(GetCapturedStdout(), "Error--_UART_Decoder(): Frame Broken!\n");
    EXPECT_EQ(std::memcmp(&e, &e_before, sizeof e), 0);
}

// An observer of the port (the flight recorder) is told of every byte read exactly once, in the
// order read and sorted as the receive path sorted it, of every frame written with write's
// result, and of the opening and the closing, once each.
TEST_F(PtyLine, AnObserverSeesEveryByteReadInOrderAndEveryFrameWritten) {
    struct Seen {
        int kind;
        Bytes bytes;
        long result;
    };
    std::vector<Seen> seen;
    const Bytes noise = {0x00, 0xFF, 0x42, 0x7E, 0x55};
    const Bytes a = StatusFrame(0x0A0A), c = StatusFrame(0x0C0C);
    Bytes b = StatusFrame(0x0B0B);
    b[16] ^= 0x01;
    const Bytes cut(a.begin(), a.begin() + 13);
    const Bytes stream = Concat({noise, a, b, c, cut});
    int good = 0, broken = 0;
    {
        COM_UART link(&slave_path_[0]);
        link.SetObserver(
            [](void* context, const PortTraffic& t) {
                static_cast<std::vector<Seen>*>(context)->push_back(
                    {t.kind, Bytes(t.bytes, t.bytes + t.len), t.result});
            },
            &seen);
        ASSERT_EQ(link.COM_UART_Init(), 0);
        WriteLine(stream);
        WaitPending(stream.size());
        Current rec = Sentinel();
        for (int i = 0; i < 50; ++i) {
            const int r = link.Recv(rec.s, rec.m, rec.r);
            good += r == 0;
            broken += r == -1;
            if (r == 1 && Pending() == 0) break;
        }
        const MCB_t mcb{258, 0, CMD_MOVE_Forward, 800, 1000, 800, 0};
        ASSERT_EQ(link.COM_Motion(mcb), 0);
        link.COM_UART_Close();
    }
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen.front().kind, TRAFFIC_Opened);
    EXPECT_EQ(seen.back().kind, TRAFFIC_Closed);
    EXPECT_EQ(seen.back().result, 0);
    Bytes inbound;
    std::vector<const Seen*> in;
    int opened = 0, closed = 0, written = 0, good_seen = 0, broken_seen = 0;
    for (const Seen& e : seen) {
        opened += e.kind == TRAFFIC_Opened;
        closed += e.kind == TRAFFIC_Closed;
        good_seen += e.kind == TRAFFIC_Good;
        broken_seen += e.kind == TRAFFIC_Broken;
        if (e.kind == TRAFFIC_Written) {
            ++written;
            EXPECT_EQ(e.bytes, (Bytes{0x42, 0x00, 0x80, 0x00, 0x01, 0x02, 0x03, 0x20, 0x03, 0xE8,
                                      0x03, 0x20, 0x00, 0x00, 0x3B, 0xCC}));
            EXPECT_EQ(e.result, CMD_FRAME_LEN);
        }
        if (e.kind == TRAFFIC_Good || e.kind == TRAFFIC_Broken || e.kind == TRAFFIC_Noise ||
            e.kind == TRAFFIC_Cut) {
            inbound.insert(inbound.end(), e.bytes.begin(), e.bytes.end());
            in.push_back(&e);
        }
    }
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(inbound, stream);
    EXPECT_EQ(good_seen, good);
    EXPECT_EQ(broken_seen, broken);
    ASSERT_GE(in.size(), 5u);
    // A frame was due at the line's start: the bytes before the first head are a broken one.
    EXPECT_EQ(in[0]->kind, TRAFFIC_Broken);
    EXPECT_EQ(in[0]->bytes, noise);
    EXPECT_EQ(in[1]->kind, TRAFFIC_Good);
    EXPECT_EQ(in[1]->bytes, a);
    // The damaged frame: a broken window from its head, then whatever its bytes made.
    EXPECT_EQ(in[2]->kind, TRAFFIC_Broken);
    EXPECT_EQ(in[2]->bytes[0], Frame_Head_STM2ARM);
    for (size_t i = 3; i + 2 < in.size(); ++i)
        EXPECT_TRUE(in[i]->kind == TRAFFIC_Broken || in[i]->kind == TRAFFIC_Noise) << i;
    EXPECT_EQ(in[in.size() - 2]->kind, TRAFFIC_Good);
    EXPECT_EQ(in[in.size() - 2]->bytes, c);
    EXPECT_EQ(in.back()->kind, TRAFFIC_Cut);
    EXPECT_EQ(in.back()->bytes, cut);
}

// A reader that stops for good (the node at its end) still hands the part of a frame it holds
// to the observer, once, and a closing afterwards does not hand it again.
TEST_F(PtyLine, PartOfAFrameHeldWhenReadingStopsIsHandedOverOnce) {
    std::vector<std::pair<int, Bytes>> seen;
    const Bytes a = StatusFrame(0x0A0A);
    const Bytes part(a.begin(), a.begin() + 13);
    COM_UART link(&slave_path_[0]);
    link.SetObserver(
        [](void* context, const PortTraffic& t) {
            static_cast<std::vector<std::pair<int, Bytes>>*>(context)->push_back(
                {t.kind, Bytes(t.bytes, t.bytes + t.len)});
        },
        &seen);
    ASSERT_EQ(link.COM_UART_Init(), 0);
    WriteLine(Concat({a, part}));
    WaitPending(a.size() + part.size());
    Current rec = Sentinel();
    // The first poll reads everything and returns the whole frame; the second finds only the 13
    // bytes, too few for a frame, and leaves them held.
    ASSERT_EQ(link.Recv(rec.s, rec.m, rec.r), 0);
    ASSERT_EQ(link.Recv(rec.s, rec.m, rec.r), 1);
    // The first call hands the part over and drops it, so the second call and the closing have
    // nothing left to report.
    link.CutPending();
    link.CutPending();
    link.COM_UART_Close();
    std::vector<int> kinds;
    for (const auto& e : seen) kinds.push_back(e.first);
    EXPECT_EQ(kinds, (std::vector<int>{TRAFFIC_Opened, TRAFFIC_Good, TRAFFIC_Cut, TRAFFIC_Closed}));
    // Fatal, because the next line indexes the third entry.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].second, part);
}

TEST(SerialLinkPort, OpenFailureReportsAndLeavesNoDescriptor) {
    COM_UART link;
    CaptureStderr();
    EXPECT_EQ(link.COM_UART_Init("/nonexistent/ttySAC1"), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Fatal Error--_uart_init(): Failed to open the Serial Port!!!: No such file or "
              "directory\n");

    struct Case {
        const char* name;
        int (*send)(COM_UART&);
        const char* text;
    } cases[] = {
        {"system", [](COM_UART& l) { return l.COM_System(CMD_SYS_Init); },
         "Error: UART Send The frame error!: Bad file descriptor\n"},
        {"motion",
         [](COM_UART& l) {
             return l.COM_Motion(MCB_t{1, 0, CMD_MOVE_Stop, 0, 0, 0, 0});
         },
         "Error--UART_Ctrl(): Send The frame error!: Bad file descriptor\n"},
    };
    // The error text is that of a write on an invalid descriptor: the send fails in the system
    // call itself, without reaching another file.
    for (const Case& c : cases) {
        CaptureStderr();
        EXPECT_EQ(c.send(link), 1) << c.name;
        EXPECT_EQ(GetCapturedStderr(), c.text) << c.name;
    }
    Current rec = Sentinel();
    // To a poller, a port that is not open looks like a quiet line: 1, not the -1 of a broken
    // frame.
    EXPECT_EQ(link.Recv(rec.s, rec.m, rec.r), 1);
}

TEST(SerialLinkPort, AttributeFailureOnANonTerminal) {
    COM_UART link;
    CaptureStdout();
    // /dev/null can be opened but has no terminal attributes, so the failure comes one step later
    // than for a missing path, and its message goes to standard output instead of standard error.
    EXPECT_EQ(link.COM_UART_Init("/dev/null"), -1);
    EXPECT_EQ(GetCapturedStdout(), "Fatal Error--_uart_init(): Get Serial parameters error!\n");
}

namespace {

// Descriptor 0 replaced for one test and given back afterwards.
class StdinSwap {
public:
    // The old descriptor is duplicated before dup2 closes it; in the other order it would be lost.
    explicit StdinSwap(int fd) : saved_(dup(0)) { dup2(fd, 0); }
    // If descriptor 0 was closed at the start, dup failed and saved_ is -1. Closing 0 then
    // restores that state.
    ~StdinSwap() {
        if (saved_ >= 0) {
            dup2(saved_, 0);
            close(saved_);
        } else {
            close(0);
        }
    }

private:
    int saved_;
};

bool Descriptor0IsOpen() {
    // F_GETFD asks about the descriptor itself, so it works for a pipe or a file alike and
    // consumes nothing.
    return fcntl(0, F_GETFD) != -1;
}

}  // namespace

TEST(SerialLinkPort, AnUnopenedPortNeverUsesOrClosesDescriptorZero) {
    int to_link[2], from_link[2];
    ASSERT_EQ(pipe(to_link), 0);
    ASSERT_EQ(pipe(from_link), 0);
    // The read at the end expects an empty pipe; without this flag it would wait for ever, as the
    // writing end is still open.
    fcntl(from_link[0], F_SETFL, O_NONBLOCK);
    const Bytes frame = StatusFrame(1);
    ASSERT_EQ(write(to_link[1], frame.data(), frame.size()), 30);

    {
        // Descriptor 0 holds a good frame: an object that never opened its port must not
        // read it, and must not close descriptor 0 when it goes.
        StdinSwap swap(to_link[0]);
        {
            // Both objects die at the end of this inner block while the pipe still stands in for
            // descriptor 0, so their destructors are tested as well. One was never opened and the
            // other failed to open, two ways to end up without a port.
            COM_UART never_opened;
            COM_UART failed;
            CaptureStderr();
            ASSERT_EQ(failed.COM_UART_Init("/nonexistent/ttySAC1"), -1);
            GetCapturedStderr();
            Current c = Sentinel();
            EXPECT_EQ(never_opened.Recv(c.s, c.m, c.r), 1);
            EXPECT_EQ(failed.Recv(c.s, c.m, c.r), 1);
        }
        EXPECT_TRUE(Descriptor0IsOpen());
        unsigned char buf[64];
        // The pipe held exactly one frame. Fewer than 30 bytes here would mean that one of the
        // Recv calls had read from descriptor 0.
        EXPECT_EQ(read(0, buf, sizeof buf), 30);  // still all there
    }
    {
        // Descriptor 0 is writable: a send on an unopened object must not reach it.
        StdinSwap swap(from_link[1]);
        {
            COM_UART never_opened;
            CaptureStderr();
            EXPECT_EQ(never_opened.COM_System(CMD_SYS_Init), 1);
            GetCapturedStderr();
        }
        EXPECT_TRUE(Descriptor0IsOpen());
        unsigned char buf[64];
        EXPECT_EQ(read(from_link[0], buf, sizeof buf), -1);  // empty
    }
    for (int fd : {to_link[0], to_link[1], from_link[0], from_link[1]}) close(fd);
}

namespace {

// The count includes the directory's own entries and the descriptor opened to read it. That
// surplus is the same in each call, so only differences between two counts mean anything.
size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

TEST_F(PtyLine, PortIsClosedOnceWhenReopenedAndWhenDestroyed) {
    const size_t baseline = OpenDescriptors();
    {
        COM_UART link(&slave_path_[0]);
        // One descriptor to read, one to write frames through.
        ASSERT_EQ(link.COM_UART_Init(), 0);
        EXPECT_EQ(OpenDescriptors(), baseline + 2);
        ASSERT_EQ(link.COM_UART_Init(), 0);  // the first port is not leaked
        EXPECT_EQ(OpenDescriptors(), baseline + 2);
        ASSERT_EQ(link.COM_System(CMD_SYS_Sleep), 0);
        EXPECT_EQ(ReadLine(16).back(), 0xD1);
    }
    EXPECT_EQ(OpenDescriptors(), baseline);
}

TEST_F(PtyLine, SecondOpenerIsRefusedBeforeItTouchesTheLine) {
    COM_UART first(&slave_path_[0]);
    ASSERT_EQ(first.COM_UART_Init(), 0);
    // Half a frame waits for the first reader: a flush by the refused opener would lose it.
    const Bytes frame = StatusFrame(42);
    WriteLine(Bytes(frame.begin(), frame.begin() + 15));
    WaitPending(15);
    {
        COM_UART second(&slave_path_[0]);
        CaptureStdout();
        CaptureStderr();
        // Both links live in one process, so the hold on the port must belong to the opened file.
        // A POSIX record lock would not do, because it does not conflict within its own process.
        EXPECT_EQ(second.COM_UART_Init(), -1);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(GetCapturedStderr(), "Fatal Error--_uart_init(): Serial Port " + slave_path_ +
                                           " Is In Use by Process " + std::to_string(getpid()) +
                                           "!\n");
        EXPECT_EQ(second.LastOpen().step, PORT_OPEN_Busy);
        EXPECT_EQ(second.LastOpen().holder, getpid());
        EXPECT_FALSE(second.IsOpen());
        CaptureStdout();
        CaptureStderr();
        // Reopening meets the same refusal but prints nothing, so it can be retried in a loop; the
        // reason is left in LastOpen.
        EXPECT_EQ(second.COM_UART_Reopen(), -1);
        EXPECT_EQ(GetCapturedStdout() + GetCapturedStderr(), "");
        EXPECT_EQ(second.LastOpen().step, PORT_OPEN_Busy);
    }
    // The 15 bytes still wait in the kernel's queue, which is shared by everyone who has the
    // terminal open.
    EXPECT_EQ(Pending(), 15u);
    WriteLine(Bytes(frame.begin() + 15, frame.end()));
    WaitPending(STATUS_FRAME_LEN);
    Current c = Sentinel();
    ASSERT_EQ(first.Recv(c.s, c.m, c.r), 0);
    EXPECT_EQ(c.r.serialnum, 42);

    // Once the first one lets go, the port is free again.
    first.COM_UART_Close();
    COM_UART third(&slave_path_[0]);
    EXPECT_EQ(third.COM_UART_Init(), 0);
}

TEST(PortLock, HolderIsFoundInTheKernelsLockList) {
    // A sample in the format of the kernel's lock list. After the type and the access come the
    // process and then major:minor:inode, with the device numbers in hexadecimal and the inode in
    // decimal. An arrow marks a process that is waiting.
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 300 00:1a:4 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 4711 00:1a:5 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 4712 00:1a:5 0 EOF\n"
        "3: FLOCK  ADVISORY  READ 99 fd:01:5 0 EOF\n"
        "4: OFDLCK ADVISORY  WRITE -1 00:1a:9 0 EOF\n";
    struct Case {
        unsigned maj, min;
        unsigned long ino;
        pid_t holder;
    };
    // Inode 5 appears on two devices, so the device has to match along with the inode: 00:1a gives
    // 4711 and fd:01 gives 99. Where no process can be named, the answer is 0.
    const Case cases[] = {
        {0x00, 0x1a, 5, 4711},  // the holder, not the process waiting behind it
        {0x00, 0x1a, 4, 300},  {0xfd, 0x01, 5, 99},
        {0x00, 0x1a, 9, 0},  // open file description locks name no process
        {0x00, 0x1a, 6, 0},    {0x00, 0x1b, 5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindLockHolder(locks, c.maj, c.min, c.ino), c.holder)
            << c.maj << ":" << c.min << ":" << c.ino;
    }
    EXPECT_EQ(FindLockHolder("", 0, 0x1a, 5), 0);
    // A line that ends in the middle of its fields is passed over and must not be read past its
    // end.
    EXPECT_EQ(FindLockHolder("garbage\n1: FLOCK\n", 0, 0x1a, 5), 0);
}

namespace {

// The port's path is a link in a scratch directory, so that a test can remove it, point it
// elsewhere or put something else there, as a simulator or an unplugged adaptor does.
class PortOnLink : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/serial_link_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/ttySAC1";
    }
    // A test may leave a link, a file or a directory at the path. The call that does not fit fails
    // without harm, and the directory can be removed only once the path is gone.
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(path_.c_str());
        rmdir(dir_.c_str());
    }
    void LinkTo(const PtyPeer& peer) {
        // symlink refuses a name that exists, so the old link goes first.
        unlink(path_.c_str());
        ASSERT_EQ(symlink(peer.slave_name.c_str(), path_.c_str()), 0);
    }
    std::string dir_, path_;
};
}  // namespace

TEST_F(PortOnLink, EachWayOfLosingThePortIsNoticed) {
    struct Case {
        const char* name;
        void (*lose)(PtyPeer& peer, PtyPeer& other, const std::string& path);
        // Without the path check only the open line itself is examined, which is why a removed
        // link still counts as usable in that row. The open descriptor keeps working after its
        // name is gone.
        bool check_path;
        int cause;
    };
    const Case cases[] = {
        {"nothing happened", [](PtyPeer&, PtyPeer&, const std::string&) {}, true, PORT_Usable},
        {"hang-up", [](PtyPeer& p, PtyPeer&, const std::string&) { p.CloseMaster(); }, false,
         PORT_HangUp},
        {"link removed, path not checked",
         [](PtyPeer&, PtyPeer&, const std::string& path) { unlink(path.c_str()); }, false,
         PORT_Usable},
        {"link removed", [](PtyPeer&, PtyPeer&, const std::string& path) { unlink(path.c_str()); },
         true, PORT_Removed},
        {"link to another line",
         [](PtyPeer&, PtyPeer& other, const std::string& path) {
             unlink(path.c_str());
             ASSERT_EQ(symlink(other.slave_name.c_str(), path.c_str()), 0);
         },
         true, PORT_Replaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New lines for each case, since a hang-up cannot be undone.
        PtyPeer peer, other;
        ASSERT_TRUE(peer.ok() && other.ok());
        LinkTo(peer);
        COM_UART link(&path_[0]);
        ASSERT_EQ(link.COM_UART_Init(), 0);
        // The loss happens after a successful opening, so CheckPort judges a port that was good a
        // moment ago.
        c.lose(peer, other, path_);
        EXPECT_EQ(link.CheckPort(c.check_path).cause, c.cause);
    }
}

TEST_F(PortOnLink, ReopeningIsQuietUntilTheLineIsBackThenStartsClean) {
    PtyPeer first;
    ASSERT_TRUE(first.ok());
    LinkTo(first);
    COM_UART link(&path_[0]);
    ASSERT_EQ(link.COM_UART_Init(), 0);
    // Half a frame in the buffer when the line goes: it must not prefix the new line's bytes.
    const Bytes frame = StatusFrame(7);
    ASSERT_TRUE(first.Write(frame.data(), 15));
    Current c = Sentinel();
    // Polls until the 15 bytes are inside the object and not merely in the terminal's queue. Only
    // then can the reopening below show whether it clears the buffer.
    for (int i = 0; i < 200 && !ObjectHolds(link, Bytes(frame.begin(), frame.begin() + 15)); ++i) {
        EXPECT_EQ(link.Recv(c.s, c.m, c.r), 1);
        usleep(1000);
    }
    ASSERT_TRUE(ObjectHolds(link, Bytes(frame.begin(), frame.begin() + 15)));
    first.CloseMaster();
    ASSERT_EQ(link.CheckPort(false).cause, PORT_HangUp);
    link.COM_UART_Close();
    unlink(path_.c_str());

    // Counted after the closing, so a descriptor kept by any failed attempt stands out.
    const size_t baseline = OpenDescriptors();
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        int step;
    };
    // A missing path and a dangling link fail in the opening itself. A file and a directory are
    // there but are no terminals, and are told apart by the step recorded.
    const Case away[] = {
        {"nothing at the path", [](const std::string&) {}, PORT_OPEN_Open},
        {"a regular file",
         [](const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0644)); },
         PORT_OPEN_NotTerminal},
        {"a directory", [](const std::string& path) { mkdir(path.c_str(), 0755); },
         PORT_OPEN_NotTerminal},
        {"a dangling link",
         [](const std::string& path) { ASSERT_EQ(symlink("/dev/pts/999999", path.c_str()), 0); },
         PORT_OPEN_Open},
    };
    for (const Case& a : away) {
        SCOPED_TRACE(a.name);
        a.make(path_);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(link.COM_UART_Reopen(), -1);
        EXPECT_EQ(GetCapturedStdout() + GetCapturedStderr(), "");
        EXPECT_EQ(link.LastOpen().step, a.step);
        EXPECT_FALSE(link.IsOpen());
        EXPECT_EQ(OpenDescriptors(), baseline) << "no descriptor kept";
        // Between them, the two calls clear whatever the case has made, so the next one starts
        // with an empty path.
        unlink(path_.c_str());
        rmdir(path_.c_str());
    }

    PtyPeer second;
    ASSERT_TRUE(second.ok());
    LinkTo(second);
    ASSERT_EQ(link.COM_UART_Reopen(), 0);
    EXPECT_EQ(link.LastOpen().step, PORT_OPEN_Done);
    EXPECT_EQ(link.CheckPort(true).cause, PORT_Usable);
    termios t{};
    // The new terminal came with its own settings, so the raw mode has to be set again at each
    // reopening.
    ASSERT_EQ(tcgetattr(second.slave, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    // If the 15 old bytes were still held, the first window would be 15 old and 15 new bytes, and
    // the first result would be -1. The loop below stops at any result other than 1, so that would
    // fail the test.
    ASSERT_TRUE(second.Write(frame.data(), frame.size()));
    int res = 1;
    for (int i = 0; i < 2000 && res == 1; ++i) {
        res = link.Recv(c.s, c.m, c.r);
        if (res == 1) usleep(1000);
    }
    EXPECT_EQ(res, 0) << "the new line's first frame, whole";
    EXPECT_EQ(c.r.serialnum, 7);
}

// A simulator that died leaves its link to a pseudo-terminal number the system hands out again:
// reopening through that same link would take a stranger's terminal, so it is refused before
// anything touches the device; the link made again is opened.
TEST_F(PortOnLink, AStaleLinkToAReusedPseudoTerminalIsNeverOpened) {
    auto first = std::make_unique<PtyPeer>(true);
    ASSERT_TRUE(first->ok());
    LinkTo(*first);
    const std::string number = first->slave_name;
    COM_UART link(&path_[0]);
    ASSERT_EQ(link.COM_UART_Init(), 0);
    // Dropping the peer closes its terminal and frees the number, while the link in the directory
    // stays and still names it.
    first.reset();
    EXPECT_EQ(link.CheckPort(false).cause, PORT_HangUp);
    link.COM_UART_Close();

    // The peers are kept alive in the list. If each were destroyed after its turn, the system
    // could offer the same number over and over and the search would not move on.
    std::vector<std::unique_ptr<PtyPeer>> others;
    PtyPeer* stranger = nullptr;
    for (int i = 0; i < 64 && stranger == nullptr; ++i) {
        others.push_back(std::make_unique<PtyPeer>(false));  // line discipline as it comes
        if (others.back()->slave_name == number) stranger = others.back().get();
    }
    // Which numbers are reused is up to the system, so without a match there is nothing to test,
    // and that is no failure.
    if (stranger == nullptr) GTEST_SKIP() << "the system did not hand " << number << " out again";
    termios before{};
    ASSERT_EQ(tcgetattr(stranger->slave, &before), 0);
    // The stranger must start in line mode: opening the port for use clears ICANON, so this flag
    // gives away any attempt to set up the terminal.
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    EXPECT_EQ(link.COM_UART_Reopen(), -1);
    EXPECT_EQ(link.LastOpen().step, PORT_OPEN_Stale);
    EXPECT_FALSE(link.IsOpen());
    termios after{};
    ASSERT_EQ(tcgetattr(stranger->slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the stranger's line settings were touched";

    // A new link, as a restarted simulator makes it, later than a coarse file time's tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The link names the same terminal as before and only the link itself is new. That the opening
    // now succeeds shows that the refusal was about the old link and not about the terminal.
    LinkTo(*stranger);
    EXPECT_EQ(link.COM_UART_Reopen(), 0);
    EXPECT_EQ(link.LastOpen().step, PORT_OPEN_Done);
}
