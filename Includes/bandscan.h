// Gray-level band finding on 8-bit, one-channel camera images.
#ifndef BANDSCAN_H
#define BANDSCAN_H

#include <opencv2/core.hpp>

// Turns img in place into a mask of the pixels at or above a cut found from its gray-level
// histogram; widens [minrow, maxrow] to the rows that hold white pixels. Returns the mean gray
// level as the coarse histogram sees it. An image type that cv::calcHist refuses raises
// OpenCV's exception before anything is written.
float bandscan(cv::Mat& img, int& minrow, int& maxrow);

// Exact mean gray level; the pixels are only read.
float aver(cv::Mat img);

// The lowest cut that bandscan accepts for an image of mean gray level grayaver.
int threshget(float grayaver);

#endif
