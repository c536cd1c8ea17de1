#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// The measurement mask (CV_8U, a pixel is measured while non-zero) is narrowed before decoding;
// none of these ever adds a pixel to it.
namespace qor {

// Fringe modulation B / A of every pixel (CV_32F, allocated by the caller), 0 where the bright
// and dark frames differ by 400 or less, where the fringe frames sum to 0, or without fringes.
void computeConfidence(cv::Mat& confidence, const std::vector<cv::Mat>& stack);

// Keeps the pixels whose confidence exceeds the threshold.
void SetMaskByConfidence(const cv::Mat& confidence, float threshold, cv::Mat& mask);

// Source 0: keeps (as 1) the pixels whose bright minus dark value exceeds the threshold; any
// other source does nothing.
void SetMaskByIntesity(const std::vector<cv::Mat>& stack, int source, std::uint16_t threshold, cv::Mat& mask);

// Erodes the mask with a (2k + 1) x (2k + 1) ellipse; the image border does not erode it.
void ErodeMask(cv::Mat mask, int k);

// Keeps the pixels whose fringe contrast (max - min) / (max + min) over fringe frames 13 on
// exceeds minContrast. Stacks without frame 13 leave the mask as it is.
void SetMaskByContrastComparision(const std::vector<cv::Mat>& stack, double minContrast, bool hardwareAcceleration,
                                  cv::Mat& mask);

} // namespace qor
