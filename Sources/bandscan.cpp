#include "bandscan.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kCoarseBins = 86;  // 85 bins of three levels, then level 255 alone
constexpr int kTopBin = kCoarseBins - 1;
constexpr int kMinPeakCount = 4;    // a smaller bump below 255 is noise, not a peak
constexpr int kMinValleyDepth = 3;  // a shallower dip is not a valley
constexpr int kRowFloorOffset = 16;
constexpr float kMaxAcceptedMean = 210.0f;

// Counts per gray level as calcHist makes them: 256 float entries.
cv::Mat GrayHistogram(const cv::Mat& img) {
    const int channels[] = {0};
    const int histSize = 256;
    const float franges[] = {0, 256};
    const float* ranges[] = {franges};
    cv::Mat hist;
    cv::calcHist(&img, 1, channels, cv::Mat(), hist, 1, &histSize, ranges, true, false);
    return hist;
}

// Fills ac and returns the weighted gray sum. The three counts are added in float and
// truncated, and the sum is kept in single precision in bin order: the rules below compare
// these exact values, so a wider or reordered sum would move cuts. Bin i stands for level
// 3i + 1, the top bin for 255.
float CoarseHistogram(const float* a, int* ac) {
    float graysum = 0;
    for (int i = 0; i < kTopBin; ++i) {
        ac[i] = static_cast<int>(a[3 * i] + a[3 * i + 1] + a[3 * i + 2]);
        // The product is taken wide so that a large image cannot overflow it; below that
        // size the value is the same as an int product.
        graysum += static_cast<float>(static_cast<long long>(ac[i]) * (3 * i + 1));
    }
    ac[kTopBin] = static_cast<int>(a[255]);
    graysum += static_cast<float>(static_cast<long long>(ac[kTopBin]) * 255);
    return graysum;
}

// The brightest peak. Level 255 wins on its own when it stands above both neighbours; lower
// down, a peak must also hold more than a few pixels. 0 when nothing qualifies.
int FindPeak(const int* ac) {
    if (ac[kTopBin] > ac[kTopBin - 1] && ac[kTopBin] > ac[kTopBin - 2]) return kTopBin;
    for (int i = kTopBin - 1; i >= 1; --i) {
        if (ac[i] > ac[i + 1] && ac[i] > ac[i - 1] && ac[i] > kMinPeakCount) return i;
    }
    return 0;
}

// A strictly taller bin within three of the peak takes over; on a tie the earlier holder
// stays, so the peak itself beats equal neighbours.
int RefinePeak(const int* ac, int bigpeak) {
    int bigpeak2 = bigpeak;
    int histbig = ac[bigpeak];
    const int last = std::min(bigpeak + 3, kTopBin);
    for (int i = std::max(bigpeak - 3, 0); i <= last; ++i) {
        if (ac[i] > histbig) {
            bigpeak2 = i;
            histbig = ac[i];
        }
    }
    return bigpeak2;
}

// The first dip below the peak, searching downward; 0 when there is none, 1 when the peak
// sits in the two darkest bins.
int FindValley(const int* ac, int bigpeak2) {
    if (bigpeak2 <= 1) return 1;
    for (int i = bigpeak2 - 1; i >= 1; --i) {
        if (ac[i] <= ac[i + 1] && ac[i] <= ac[i - 1] &&
            ac[i + 1] + ac[i - 1] - 2 * ac[i] > kMinValleyDepth) {
            return i;
        }
    }
    return 0;
}

// The gray level of the cut: the valley's lowest level, unless a level around it (never
// reaching into the peak's bin) holds strictly fewer pixels; then the first such level that
// holds the fewest. The count is compared as a truncated int.
int FineCut(const float* a, int cut, int bigpeak2) {
    const int cutfin0 = 3 * cut;
    int histmax = static_cast<int>(a[cutfin0]);
    int cutfin = cutfin0;
    const int end = std::min(3 * bigpeak2, cutfin0 + 9);
    for (int i = std::max(0, cutfin0 - 6); i < end; ++i) {
        if (a[i] < static_cast<float>(histmax)) {
            histmax = static_cast<int>(a[i]);
            cutfin = i;
        }
    }
    return cutfin == 0 ? 1 : cutfin;  // a cut at 0 would pass every pixel
}

// Too bright a picture, or a cut below what its mean calls for, holds no band. A NaN mean
// fails the comparison and is not accepted.
bool Accepted(int cutfin, float grayaver) {
    return cutfin >= threshget(grayaver) && grayaver <= kMaxAcceptedMean;
}

// A pixel passes when it reaches both the cut and its row's floor, row + 16: the floor rises
// with the row, so in row 239 only 255 passes and from row 240 on nothing does.
int RowCut(int cutfin, int row) {
    return std::max(cutfin, row + kRowFloorOffset);
}

void MaskBand(cv::Mat& img, int cutfin, int& minrow, int& maxrow) {
    const int cols = img.cols;  // held locally: stores through p could alias the header
    for (int i = 0; i < img.rows; ++i) {
        unsigned char* p = img.ptr<unsigned char>(i);
        const int rowcut = RowCut(cutfin, i);
        if (rowcut > 255) {
            std::memset(p, 0, cols);
            continue;
        }
        // Branch-free so that the compiler can vectorise the row.
        const unsigned char level = static_cast<unsigned char>(rowcut);
        unsigned char any = 0;
        for (int j = 0; j < cols; ++j) {
            const unsigned char v = p[j] >= level ? 255 : 0;
            p[j] = v;
            any |= v;
        }
        if (any != 0) {
            minrow = std::min(minrow, i);
            maxrow = std::max(maxrow, i);
        }
    }
}

void ClearImage(cv::Mat& img) {
    for (int i = 0; i < img.rows; ++i) std::memset(img.ptr<unsigned char>(i), 0, img.cols);
}

}  // namespace

float bandscan(cv::Mat& img, int& minrow, int& maxrow) {
    // Every write comes after the histogram, so a refused image leaves all untouched.
    const cv::Mat hist = GrayHistogram(img);
    const float* a = hist.ptr<float>(0);

    int ac[kCoarseBins];
    const float graysum = CoarseHistogram(a, ac);
    const float grayaver = graysum / static_cast<float>(img.rows * img.cols);

    const int bigpeak = FindPeak(ac);
    const int bigpeak2 = RefinePeak(ac, bigpeak);
    const int cut = FindValley(ac, bigpeak2);
    const int cutfin = FineCut(a, cut, bigpeak2);

    if (Accepted(cutfin, grayaver)) {
        MaskBand(img, cutfin, minrow, maxrow);
    } else {
        ClearImage(img);
    }
    return grayaver;
}

float aver(cv::Mat img) {
    // Single precision in pixel order: a wider sum would give other means on large images.
    float graysum = 0;
    for (int i = 0; i < img.rows; ++i) {
        const unsigned char* p = img.ptr<unsigned char>(i);
        for (int j = 0; j < img.cols; ++j) graysum += static_cast<float>(p[j]);
    }
    return graysum / static_cast<float>(img.rows * img.cols);
}

int threshget(float grayaver) {
    if (grayaver < 10) return 0;
    if (grayaver < 50) return 100;
    if (grayaver < 100) return 150;
    if (grayaver < 160) return 190;
    return 210;  // also for a NaN mean
}
