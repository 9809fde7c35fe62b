// bandscan on a camera-sized frame against the least a histogram threshold does: calcHist
// and one cv::threshold on the same frame. Every variant first restores the frame (bandscan
// works in place), so the restore alone is measured too.
#include "bandscan.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// 640 x 480: a floor that brightens towards the bottom and the right, a bright strip of tape
// across the middle rows, lens blur (which fills the gap between the two with edge levels)
// and sensor noise.
const cv::Mat& CameraFrame() {
    static const cv::Mat frame = [] {
        cv::Mat scene(480, 640, CV_32FC1);
        for (int r = 0; r < scene.rows; ++r) {
            float* p = scene.ptr<float>(r);
            for (int c = 0; c < scene.cols; ++c) {
                const bool tape = r >= 100 && r < 160 && c >= 200 && c < 440;
                p[c] = tape ? 235.0f : 60 + 0.08f * r + 0.03f * c;
            }
        }
        cv::GaussianBlur(scene, scene, cv::Size(7, 7), 2.0);
        cv::Mat noise(scene.size(), CV_32FC1);
        cv::RNG rng(20170420);
        rng.fill(noise, cv::RNG::NORMAL, 0, 5);
        cv::Mat img;
        cv::Mat(scene + noise).convertTo(img, CV_8UC1);
        return img;
    }();
    return frame;
}

void BM_RestoreOnly(benchmark::State& state) {
    const cv::Mat& src = CameraFrame();
    cv::Mat work;
    for (auto _ : state) {
        src.copyTo(work);
        benchmark::DoNotOptimize(work.data);
    }
}

void BM_CalcHistThreshold(benchmark::State& state) {
    const cv::Mat& src = CameraFrame();
    cv::Mat work, hist;
    const int channels[] = {0};
    const int histSize = 256;
    const float franges[] = {0, 256};
    const float* ranges[] = {franges};
    for (auto _ : state) {
        src.copyTo(work);
        cv::calcHist(&work, 1, channels, cv::Mat(), hist, 1, &histSize, ranges, true, false);
        cv::threshold(work, work, 200, 255, cv::THRESH_BINARY);
        benchmark::DoNotOptimize(hist.data);
        benchmark::DoNotOptimize(work.data);
    }
}

void BM_Bandscan(benchmark::State& state) {
    const cv::Mat& src = CameraFrame();
    cv::Mat work;
    int minrow = 0;
    int maxrow = 0;
    for (auto _ : state) {
        src.copyTo(work);
        minrow = 1000000;
        maxrow = -1;
        benchmark::DoNotOptimize(bandscan(work, minrow, maxrow));
    }
    // The frame must take the accepted path, where the mask and the row rule run.
    if (maxrow < 0) state.SkipWithError("frame not accepted: no band found");
    state.counters["minrow"] = minrow;
    state.counters["maxrow"] = maxrow;
}

}  // namespace

BENCHMARK(BM_RestoreOnly);
BENCHMARK(BM_CalcHistThreshold);
BENCHMARK(BM_Bandscan);
