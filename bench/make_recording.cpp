// A flight recording of a given size without waiting for a node to fill it: the simulator's
// model drives squares (a metre on, a quarter turn left) at the controller's rate, each command
// taken from the queue and sent, with broken frames and noise now and then, written with the
// recorder's own block builders. For measuring what reads recordings (l0rec export).
//   make_recording --mb 16 --out FILE [--rate HZ]
#include "LinkFrames.h"
#include "RecordingFormat.h"
#include "SimModel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Numbers and stamps each record in the order of the Put calls. The file's head goes straight to
// `out` instead, so main adds its size to `bytes` itself; the loop's size limit depends on that
// sum.
struct Writer {
    std::ofstream out;
    std::vector<uint8_t> buf;
    uint32_t seq = 0;
    // Both clocks start from fixed values and not the machine's, so the stamps depend only on the
    // options. A record at 0.02 s gets 3600020000000 ns here.
    int64_t mono0 = 3600LL * 1000000000LL;
    int64_t wall0 = 1797489508000000000LL;  // 2026-12-17T06:38:28Z
    size_t bytes = 0;

    // The entry is taken by value because the number and both stamps are filled in here; the
    // caller's copy keeps its zeros.
    void Put(RecordEntry r, double t_s) {
        r.seq = seq++;
        r.monotonic_ns = mono0 + static_cast<int64_t>(t_s * 1e9);
        r.realtime_ns = wall0 + static_cast<int64_t>(t_s * 1e9);
        buf.clear();
        AppendRecordPacket(buf, r);
        out.write(reinterpret_cast<const char*>(buf.data()),
                  static_cast<std::streamsize>(buf.size()));
        bytes += buf.size();
    }
};

// Everything not set here stays zero, so callers add only the fields they need (`pid`, `value`,
// `serial`). `len` must fit both one byte and `r.bytes`; a null `bytes` goes with `len` 0, which
// skips the copy.
RecordEntry Entry(uint8_t kind, uint8_t cause, const unsigned char* bytes, size_t len) {
    RecordEntry r;
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    r.cause = cause;
    r.len = static_cast<uint8_t>(len);
    if (len > 0) std::memcpy(r.bytes, bytes, len);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double mb = 16;
    double rate = 50;
    std::string path;
    // Options are read in pairs: an unknown pair is passed over and a last word without a value is
    // ignored, so `--out` at the very end leaves the path empty and gives the usage text.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--mb") mb = std::atof(argv[i + 1]);
        if (a == "--out") path = argv[i + 1];
        if (a == "--rate") rate = std::atof(argv[i + 1]);
    }
    // atof returns 0 for text that is no number, so such values end here too. The rate must be
    // above zero because the step is 1 / rate.
    if (path.empty() || mb <= 0 || rate <= 0) {
        std::cerr << "usage: make_recording --mb N --out FILE [--rate HZ]\n";
        return 2;
    }
    Writer w;
    w.out.open(path, std::ios::binary | std::ios::trunc);
    if (!w.out) {
        std::cerr << "make_recording: cannot write " << path << "\n";
        return 1;
    }
    std::vector<uint8_t> head;
    AppendSectionHeader(head, "make_recording");
    AppendInterfaceDescription(head, "/dev/ttySAC1");
    w.out.write(reinterpret_cast<const char*>(head.data()),
                static_cast<std::streamsize>(head.size()));
    w.bytes += head.size();

    SimModel m;
    SimReset(m);
    RecordEntry start = Entry(REC_Note, REC_CAUSE_Start, nullptr, 0);
    start.pid = 812;
    w.Put(start, 0);
    w.Put(Entry(REC_PortOpened, 0, nullptr, 0), 0);
    unsigned char frame[CMD_FRAME_LEN];
    BuildSystemFrame(CMD_SYS_Init, frame);
    w.Put(Entry(REC_FrameSent, 0, frame, CMD_FRAME_LEN), 0.0001);
    // The model gets the same command that was just recorded, so its later reports follow from
    // what the recording shows.
    SimSystemCommand(m, CMD_SYS_Init);

    const double dt = 1.0 / rate;
    // 16 gives 16777216 bytes. The limit is tested once per step, so the file ends at or a little
    // past it, with the last step's records whole.
    const size_t limit = static_cast<size_t>(mb * 1024 * 1024);
    uint16_t serial = 1;
    uint32_t n = 0;
    double t = 0;
    while (w.bytes < limit) {
        // Time is only counted, never waited for.
        t += dt;
        SimAdvance(m, dt);
        // A new leg of the square when the last one is done.
        if (m.motion == STAT_MOVE_STOP && !m.has_pending && n % 25 == 0) {
            const bool straight = serial % 2 == 1;
            // Odd serials drive and even ones turn: 1 is the metre forward, 2 the quarter turn of
            // 9000. `straight` is worked out before the increment. The alternation survives the
            // 16-bit wrap, since 65535 is odd and the 0 after it even.
            MCB_t cmd{serial++,
                      0,
                      static_cast<uint8_t>(straight ? CMD_MOVE_Forward : CMD_MOVE_TurnLeft),
                      800,
                      static_cast<uint16_t>(straight ? 2474 : 0),
                      900,
                      static_cast<uint16_t>(straight ? 0 : 9000)};
            RecordEntry q =
                Entry(REC_QueueCommand, 0, reinterpret_cast<unsigned char*>(&cmd), sizeof cmd);
            q.value = sizeof cmd;
            q.serial = cmd.serialnum;
            w.Put(q, t);
            BuildMotionFrame(cmd, frame);
            RecordEntry s = Entry(REC_FrameSent, 0, frame, CMD_FRAME_LEN);
            s.value = CMD_FRAME_LEN;
            s.serial = cmd.serialnum;
            w.Put(s, t + 0.0001);
            // The command reaches the model before this step's report is taken, so the status
            // frame below already comes from a model that has it.
            SimMotionCommand(m, cmd);
        }
        sensor_info sensor;
        std::memset(&sensor, 0, sizeof sensor);
        MotionStat_t state;
        std::memset(&state, 0, sizeof state);
        MotionRes_t res{0, 0};
        SimNextReport(m, sensor, state, res);
        unsigned char status[STATUS_FRAME_LEN];
        EncodeStatusFrame(sensor, state, res, status);
        ++n;
        // The frame is encoded first and damaged afterwards, so its check value no longer fits its
        // bytes. Broken frames count in `n` too. At 8633, which is 89 times 97, this branch wins
        // and no noise is written.
        if (n % 97 == 0) {
            status[5] ^= 0x04;  // a bit flipped on the line
            w.Put(Entry(REC_FrameBroken, REC_CAUSE_Crc, status, STATUS_FRAME_LEN), t);
        } else {
            if (n % 89 == 0) {
                const unsigned char noise[3] = {0x00, 0x7f, 0x11};
                w.Put(Entry(REC_Noise, REC_CAUSE_Head, noise, sizeof noise), t);
            }
            w.Put(Entry(REC_FrameGood, 0, status, STATUS_FRAME_LEN), t);
        }
    }
    std::cout << "make_recording: " << path << ": " << w.bytes << " bytes, " << w.seq
              << " records, " << n << " status frames, " << t << " s at " << rate << " Hz\n";
    return 0;
}
