// Cost of the serial link's pure parts per frame: the CRC (table against bit by bit), building
// command and status frames, checking and decoding them, and reassembly from a byte stream.
#include "CRC.h"
#include "LinkFrames.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The baseline: CRC-16/CCITT-FALSE one bit at a time, as a firmware without room for a
// table computes it.
int Crc16BitByBit(const unsigned char* data, int count) {
    uint16_t crc = INITIAL_VAL;
    for (int i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ POLYNOMIAL)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return (crc ^ FINAL_XOR_VAL) & 0xFFFF;
}

std::vector<unsigned char> Bytes(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 37 + 11);
    return v;
}

void BM_Crc16_Table(benchmark::State& state) {
    std::vector<unsigned char> data = Bytes(static_cast<size_t>(state.range(0)));
    if (Crc16_Ccitt(data.data(), static_cast<int>(data.size())) !=
        Crc16BitByBit(data.data(), static_cast<int>(data.size())))
        state.SkipWithError("table and bitwise CRC differ");
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crc16_Ccitt(data.data(), static_cast<int>(data.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 14 and 28: the CRC'd part of a command and of a status frame.
BENCHMARK(BM_Crc16_Table)->Arg(14)->Arg(28)->Arg(1024);

void BM_Crc16_BitByBit_Baseline(benchmark::State& state) {
    std::vector<unsigned char> data = Bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crc16BitByBit(data.data(), static_cast<int>(data.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16_BitByBit_Baseline)->Arg(14)->Arg(28)->Arg(1024);

void BM_BuildMotionFrame(benchmark::State& state) {
    MCB_t cmd = {42, 0, CMD_MOVE_Forward, 800, 1000, 0, 0};
    unsigned char frame[CMD_FRAME_LEN];
    for (auto _ : state) {
        BuildMotionFrame(cmd, frame);
        benchmark::DoNotOptimize(frame);
        ++cmd.serialnum;
    }
}
BENCHMARK(BM_BuildMotionFrame);

sensor_info Sensors(uint32_t hall) {
    sensor_info s = {};
    s.IMU7011_Angle = -12.5f;
    s.IMU7011_AngleRate = 3.25f;
    s.Hall_Left_Total = hall;
    s.Hall_Right_Total = hall + 3;
    return s;
}

void BM_EncodeStatusFrame(benchmark::State& state) {
    const MotionStat_t m = {STAT_MOVE_FORWARD, 0, 0, 0};
    const MotionRes_t r = {42, ME_STATE_Running};
    unsigned char frame[STATUS_FRAME_LEN];
    uint32_t hall = 0;
    for (auto _ : state) {
        EncodeStatusFrame(Sensors(hall++), m, r, frame);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_EncodeStatusFrame);

// What the node does with a good frame: check head and CRC, then decode.
void BM_CheckAndDecodeStatusFrame(benchmark::State& state) {
    unsigned char frame[STATUS_FRAME_LEN];
    EncodeStatusFrame(Sensors(1234), MotionStat_t{STAT_MOVE_FORWARD, 0, 0, 0},
                      MotionRes_t{42, ME_STATE_Running}, frame);
    sensor_info s = {};
    MotionStat_t m = {};
    MotionRes_t r = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame);
        if (FrameIsValid(frame, sizeof frame, Frame_Head_STM2ARM))
            DecodeStatusFrame(frame, s, m, r);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(r);
    }
    if (s.Hall_Left_Total != 1234) state.SkipWithError("frame not decoded");
}
BENCHMARK(BM_CheckAndDecodeStatusFrame);

void BM_DecodeCommandFrame(benchmark::State& state) {
    unsigned char frame[CMD_FRAME_LEN];
    BuildMotionFrame(MCB_t{42, 0, CMD_MOVE_TurnLeft, 800, 0, 0, 9000}, frame);
    CommandFrame out = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame);
        if (FrameIsValid(frame, sizeof frame, Frame_Head_ARM2STM)) DecodeCommandFrame(frame, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_DecodeCommandFrame);

// Reassembly of a stream that arrives in 8-byte pieces (a UART FIFO), with 3 stray bytes
// before every tenth frame (range 1) or none (range 0). Counted per frame in the stream.
void BM_AssembleStream(benchmark::State& state) {
    const bool noisy = state.range(0) != 0;
    std::vector<unsigned char> stream;
    const int frames = 100;
    for (int i = 0; i < frames; ++i) {
        if (noisy && i % 10 == 5) {
            for (unsigned char b : {0x11, 0x00, 0x7e}) stream.push_back(b);
        }
        unsigned char frame[STATUS_FRAME_LEN];
        EncodeStatusFrame(Sensors(static_cast<uint32_t>(i)),
                          MotionStat_t{STAT_MOVE_FORWARD, 0, 0, 0},
                          MotionRes_t{1, ME_STATE_Running}, frame);
        stream.insert(stream.end(), frame, frame + STATUS_FRAME_LEN);
    }
    long good = 0;
    for (auto _ : state) {
        unsigned char buf[STATUS_FRAME_LEN] = {};
        size_t count = 0;
        good = 0;
        size_t pos = 0;
        while (pos < stream.size()) {
            // As COM_UART reads: never more than the current frame still lacks.
            size_t n = STATUS_FRAME_LEN - count;
            if (n > 8) n = 8;
            if (n > stream.size() - pos) n = stream.size() - pos;
            std::memcpy(buf + count, stream.data() + pos, n);
            pos += n;
            if (AssembleFrame(buf, STATUS_FRAME_LEN, Frame_Head_STM2ARM, count, n) == 0) ++good;
        }
        benchmark::DoNotOptimize(good);
    }
    if (good != frames) state.SkipWithError("frames lost in reassembly");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
}
BENCHMARK(BM_AssembleStream)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
