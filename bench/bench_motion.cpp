// Cost of one control-loop step of the motion library (the loop runs at 200 Hz).
#include "CellFrames.h"
#include "COM_Protocol.h"
#include "DeadReckon.h"
#include "PathStepper.h"

#include <benchmark/benchmark.h>

#include <cstddef>

namespace {

// Aims from the origin that cover every band and both run directions; all yield a command,
// so the loop measures the success path only.
const pose_t kAims[] = {{5, 0, 90},   {30, 0, 0},     {-30, 0, 0},   {0, 30, 0},
                        {100, 40, 0}, {-300, 100, 0}, {1000, 0, 0},  {-800, -900, 10},
                        {6, 8, 0},    {300, 400, 0},  {-45, 10, 30}, {2000, -1500, -90}};
const std::size_t kAimCount = sizeof kAims / sizeof kAims[0];

void BM_GetMotionCommand(benchmark::State& state) {
    const pose_t cur{0, 0, 15};
    pose_t midpose{};
    int flag = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        MCB_t cmd = GetMotionCommand(cur, kAims[i], midpose, &flag);
        benchmark::DoNotOptimize(cmd);
        benchmark::DoNotOptimize(midpose);
        if (++i == kAimCount) i = 0;
    }
    if (flag != 1) state.SkipWithError("a benchmark aim produced no command");
}
BENCHMARK(BM_GetMotionCommand);

void BM_ImuPoseUpdate(benchmark::State& state) {
    const unsigned char states[] = {STAT_MOVE_FORWARD, STAT_MOVE_BACKWARD, STAT_MOVE_TURNLEFT,
                                    STAT_MOVE_FORWARD};
    pose_t pose{0, 0, 0};
    float angle = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        pose = ImuPoseUpdate(pose, states[i & 3], angle, 1.5f, 1.7f);
        benchmark::DoNotOptimize(pose);
        angle += 0.37f;
        if (angle > 180) angle -= 360;
        ++i;
    }
}
BENCHMARK(BM_ImuPoseUpdate);

void BM_PhyLocaltoMapIndex(benchmark::State& state) {
    const location_t pose{1234.5f, -876.25f, 33.0f};
    cv::Point_<int> local(-400, -400);
    for (auto _ : state) {
        cv::Point_<int> cell = PhyLocaltoMapIndex(local, pose, Map_Default_GridSize);
        benchmark::DoNotOptimize(cell);
        local.x += 17;
        local.y += 29;
        if (local.x > 400) local.x = -400;
        if (local.y > 400) local.y = -400;
    }
}
BENCHMARK(BM_PhyLocaltoMapIndex);

}  // namespace

BENCHMARK_MAIN();
