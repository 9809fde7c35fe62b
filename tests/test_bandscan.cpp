#include "bandscan.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kUnsetMin = 1000000;
constexpr int kUnsetMax = -1;
constexpr int kNothingWhite = 256;

// rows x cols of gray level `background`.
cv::Mat Flat(int rows, int cols, int background) {
    return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(background));
}

void FillRows(cv::Mat& img, int first, int last, int level) {
    img.rowRange(first, last + 1).setTo(cv::Scalar(level));
}

// Sets `count` pixels of `row`, from column 0, to `level`.
void FillPixels(cv::Mat& img, int row, int count, int level) {
    img.row(row).colRange(0, count).setTo(cv::Scalar(level));
}

// 60 x 40 of level 30 with rows 20 to 29 at 200: two clear peaks and an empty valley.
cv::Mat BandImage() {
    cv::Mat img = Flat(60, 40, 30);
    FillRows(img, 20, 29, 200);
    return img;
}

// rows x cols of `background`, overwritten from the top left in row order with `count`
// pixels of each `level` in turn.
cv::Mat FromCounts(int rows, int cols, int background,
                   const std::vector<std::pair<int, int>>& levels) {
    cv::Mat img = Flat(rows, cols, background);
    int at = 0;
    for (const auto& [level, count] : levels) {
        for (int k = 0; k < count; ++k, ++at) img.at<unsigned char>(at / cols, at % cols) = level;
    }
    return img;
}

// The mask a given cut must give: white where a pixel reaches the cut and its row's floor.
void ExpectMask(const cv::Mat& src, const cv::Mat& out, int cut, const std::string& name) {
    int wrong = 0;
    for (int r = 0; r < src.rows; ++r) {
        for (int c = 0; c < src.cols; ++c) {
            const int p = src.at<unsigned char>(r, c);
            const int want = (p >= cut && p >= r + 16) ? 255 : 0;
            if (out.at<unsigned char>(r, c) != want && wrong++ < 3) {
                ADD_FAILURE() << name << ": pixel (" << r << "," << c << ") of level " << p
                              << " became " << int(out.at<unsigned char>(r, c));
            }
        }
    }
    EXPECT_EQ(wrong, 0) << name;
}

struct Case {
    std::string name;
    std::function<cv::Mat()> make;
    float mean;  // expected result
    int cut;     // lowest level that turns white; kNothingWhite when the image is cleared
    int minrow;  // expected band
    int maxrow;
};

}  // namespace

TEST(BandscanRules, EachRuleDecidesTheMaskAndTheBand) {
    const std::vector<Case> cases = {
        // Above a mean of 210 nothing is accepted, though the cut (252) is high.
        {"all 255", [] { return Flat(10, 10, 255); }, 255.0f, kNothingWhite, kUnsetMin, kUnsetMax},
        // Bin 0 stands for level 1, so the mean is 1; the cut of 3 is accepted but unmet.
        {"all 0", [] { return Flat(10, 10, 0); }, 1.0f, kNothingWhite, kUnsetMin, kUnsetMax},
        // A single peak below the cut that its mean calls for: cleared.
        {"uniform 30", [] { return Flat(10, 10, 30); }, 31.0f, kNothingWhite, kUnsetMin, kUnsetMax},
        {"band", BandImage, 59.0f, 195, 20, 29},
        // A bump of four pixels above the band is noise; five make it the peak.
        {"four-pixel bump",
         [] {
             cv::Mat img = BandImage();
             FillPixels(img, 2, 4, 240);
             return img;
         },
         142440.0f / 2400, 195, 2, 29},
        {"five-pixel bump",
         [] {
             cv::Mat img = BandImage();
             FillPixels(img, 2, 5, 240);
             return img;
         },
         59.4375f, 237, 2, 2},
        // Level 255 needs only to stand above its neighbours: one pixel takes the peak.
        {"one 255 pixel",
         [] {
             cv::Mat img = BandImage();
             FillPixels(img, 0, 1, 255);
             return img;
         },
         141824.0f / 2400, 201, 0, 0},
        // Ten pixels at 211 are the first peak found; the band at 205, two bins lower and
        // taller, takes it over, so the cut falls below 205.
        {"taller neighbour takes the peak",
         [] {
             cv::Mat img = Flat(60, 40, 30);
             FillRows(img, 20, 29, 205);
             FillPixels(img, 3, 10, 211);
             return img;
         },
         60.75f, 201, 3, 29},
        // Four bins away is outside the reach: the small peak at 211 keeps its place and the
        // band at 200 stays below the cut.
        {"taller bin four away",
         [] {
             cv::Mat img = BandImage();
             FillPixels(img, 3, 10, 211);
             return img;
         },
         143400.0f / 2400, 207, 3, 3},
        // Bins 82 to 84 as full as the peak at 80 but no peak themselves: on a tie the peak
        // keeps its place.
        {"equal bins above the peak",
         [] {
             cv::Mat img = Flat(60, 40, 30);
             FillRows(img, 0, 9, 240);
             FillRows(img, 10, 19, 246);
             FillRows(img, 20, 29, 249);
             FillRows(img, 30, 39, 252);
             return img;
         },
         175.5f, 237, 0, 39},
        // The valley (bin 60) holds 10 pixels on each level; the levels 174 to 188 around it
        // hold no fewer, 173 and 189 hold none but lie just outside the fine window.
        {"fine window from cut - 6 to cut + 8",
         [] {
             std::vector<std::pair<int, int>> levels = {{192, 400}, {190, 16}, {191, 16}};
             for (int level = 180; level <= 188; ++level) levels.push_back({level, 10});
             for (int level = 174; level <= 179; ++level) levels.push_back({level, 12});
             return FromCounts(60, 40, 30, levels);
         },
         168534.0f / 2400, 180, 0, 13},
        // Every level from 189 to 197 holds 2 pixels; the empty 198 already belongs to the
        // peak's bin and cannot take the cut, which stays at 195.
        {"fine window ends below the peak's bin",
         [] {
             cv::Mat img = BandImage();
             for (int k = 0; k < 18; ++k) img.at<unsigned char>(4, k) = 189 + k / 2;
             return img;
         },
         144516.0f / 2400, 195, 4, 29},
        // A shoulder below the peak (196, 193, 190 in falling counts) is no valley: the cut
        // moves down to the first real dip, under the whole shoulder.
        {"valley below a shoulder",
         [] {
             cv::Mat img = BandImage();
             FillRows(img, 30, 34, 196);
             FillRows(img, 35, 37, 193);
             FillRows(img, 38, 39, 190);
             return img;
         },
         206760.0f / 2400, 186, 20, 39},
        // A dip of depth 3 is too shallow; the valley search runs down to the dark peak and
        // the cut is then too low for the mean: cleared. Depth 4 is a valley.
        {"dip of depth 3",
         [] {
             cv::Mat img = BandImage();
             FillPixels(img, 5, 3, 195);
             return img;
         },
         142095.0f / 2400, kNothingWhite, kUnsetMin, kUnsetMax},
        {"dip of depth 4",
         [] {
             cv::Mat img = BandImage();
             FillPixels(img, 5, 4, 195);
             return img;
         },
         142260.0f / 2400, 192, 5, 29},
        // The valley's lowest level holds 3 pixels; the first emptier level around it is 189,
        // so the pixels at 192 turn white.
        {"fine cut at the first emptier level",
         [] {
             cv::Mat img = BandImage();
             FillPixels(img, 2, 10, 192);
             FillPixels(img, 3, 3, 195);
             return img;
         },
         143715.0f / 2400, 189, 2, 29},
        // Levels as empty as the valley's lowest level do not move the cut: 193 stays black.
        {"equally empty levels keep the cut",
         [] {
             cv::Mat img = BandImage();
             FillPixels(img, 4, 5, 193);
             return img;
         },
         142410.0f / 2400, 195, 20, 29},
        // A band at 140 gives a cut of 135, below the 150 that a mean of 67 calls for.
        {"cut below the mean's threshold",
         [] {
             cv::Mat img = Flat(60, 40, 30);
             FillRows(img, 20, 39, 140);
             return img;
         },
         67.0f, kNothingWhite, kUnsetMin, kUnsetMax},
        // A coarse mean of exactly 210 is accepted, one a little above it is not.
        {"mean exactly 210",
         [] {
             cv::Mat img = Flat(20, 20, 195);
             FillRows(img, 0, 4, 255);
             FillRows(img, 5, 9, 192);
             return img;
         },
         210.0f, 252, 0, 4},
        {"mean above 210",
         [] {
             cv::Mat img = Flat(20, 20, 195);
             FillRows(img, 0, 4, 255);
             FillRows(img, 5, 9, 192);
             FillPixels(img, 5, 1, 195);
             return img;
         },
         84003.0f / 400, kNothingWhite, kUnsetMin, kUnsetMax},
        // The row floor: 200 passes in row 184 (184 + 16), not in row 185.
        {"row rule at 184/185",
         [] {
             cv::Mat img = Flat(200, 10, 30);
             FillRows(img, 184, 185, 200);
             return img;
         },
         65360.0f / 2000, 195, 184, 184},
        // 255 passes in row 239 and in no row from 240 on.
        {"row rule at 239/240",
         [] {
             cv::Mat img = Flat(250, 10, 30);
             FillRows(img, 239, 240, 255);
             return img;
         },
         81980.0f / 2500, 252, 239, 239},
    };
    for (const Case& c : cases) {
        const cv::Mat src = c.make();
        cv::Mat img = src.clone();
        int minrow = kUnsetMin;
        int maxrow = kUnsetMax;
        const float mean = bandscan(img, minrow, maxrow);
        EXPECT_FLOAT_EQ(mean, c.mean) << c.name;
        ExpectMask(src, img, c.cut, c.name);
        EXPECT_EQ(minrow, c.minrow) << c.name;
        EXPECT_EQ(maxrow, c.maxrow) << c.name;
    }
}

TEST(BandscanRules, AnEmptyImageHasANaNMeanAndNoBand) {
    cv::Mat img(0, 10, CV_8UC1);
    int minrow = 7;
    int maxrow = 9;
    EXPECT_TRUE(std::isnan(bandscan(img, minrow, maxrow)));
    EXPECT_EQ(minrow, 7);
    EXPECT_EQ(maxrow, 9);
}

TEST(BandscanRows, TheBandOnlyWidens) {
    struct {
        int minrow, maxrow, wantmin, wantmax;
    } cases[] = {{25, 27, 20, 29}, {10, 40, 10, 40}, {22, 50, 20, 50}};
    for (const auto& c : cases) {
        cv::Mat img = BandImage();
        int minrow = c.minrow;
        int maxrow = c.maxrow;
        bandscan(img, minrow, maxrow);
        EXPECT_EQ(minrow, c.wantmin) << c.minrow << ".." << c.maxrow;
        EXPECT_EQ(maxrow, c.wantmax) << c.minrow << ".." << c.maxrow;
    }
}

TEST(BandscanRegion, ARegionOfALargerImageIsAnalysedAndMaskedAlone) {
    cv::Mat frame = Flat(100, 80, 255);
    const cv::Rect where(7, 5, 40, 60);
    BandImage().copyTo(frame(where));
    cv::Mat roi = frame(where);
    ASSERT_FALSE(roi.isContinuous());

    EXPECT_FLOAT_EQ(aver(roi), 140000.0f / 2400);
    int minrow = kUnsetMin;
    int maxrow = kUnsetMax;
    EXPECT_FLOAT_EQ(bandscan(roi, minrow, maxrow), 59.0f);
    EXPECT_EQ(minrow, 20);
    EXPECT_EQ(maxrow, 29);
    ExpectMask(BandImage(), roi, 195, "region");

    cv::Mat outside = frame.clone();
    outside(where).setTo(cv::Scalar(255));
    EXPECT_EQ(cv::countNonZero(outside != 255), 0) << "pixels outside the region changed";
}

TEST(BandscanErrors, ARefusedImageTypeRaisesOpenCvErrorAndChangesNothing) {
    cv::Mat img(8, 8, CV_64FC1, cv::Scalar(0.5));
    const cv::Mat before = img.clone();
    int minrow = 17;
    int maxrow = 23;
    EXPECT_THROW(bandscan(img, minrow, maxrow), cv::Exception);
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
    EXPECT_EQ(minrow, 17);
    EXPECT_EQ(maxrow, 23);
}

TEST(Aver, ExactMeanWithoutChangingThePixels) {
    cv::Mat img = (cv::Mat_<unsigned char>(2, 2) << 0, 1, 2, 3);
    EXPECT_FLOAT_EQ(aver(img), 1.5f);
    EXPECT_EQ(img.at<unsigned char>(1, 1), 3);
    // The coarse mean of bandscan would say 31 here.
    EXPECT_FLOAT_EQ(aver(Flat(10, 10, 30)), 30.0f);
}

TEST(Threshget, BordersBelongToTheHigherStep) {
    const struct {
        float mean;
        int cut;
    } cases[] = {{-1.0f, 0},     {0.0f, 0},     {9.99f, 0},    {10.0f, 100},
                 {49.99f, 100},  {50.0f, 150},  {99.99f, 150}, {100.0f, 190},
                 {159.99f, 190}, {160.0f, 210}, {255.0f, 210}, {NAN, 210}};
    for (const auto& c : cases) EXPECT_EQ(threshget(c.mean), c.cut) << c.mean;
}
