#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "reconstruction/MedianBlur.h"

namespace {

// The banded median equals OpenCV's over the whole image, for every type, kernel and team size,
// also with NaN and infinite values among the floats.
TEST(MedianBlur, EqualsOneCallOverTheWholeImage)
{
    cv::RNG random(7);
    for (int type : {CV_8U, CV_16U, CV_32F}) {
        cv::Mat image(203, 77, type);
        random.fill(image, cv::RNG::UNIFORM, 0, type == CV_8U ? 256 : 4000);
        if (type == CV_32F) {
            image.at<float>(0, 0) = std::numeric_limits<float>::infinity();
            image.at<float>(101, 40) = std::numeric_limits<float>::quiet_NaN();
            image.at<float>(202, 76) = -1.0f;
        }
        for (int k : {3, 5, 7}) {
            if (k == 7 && type != CV_8U)
                continue; // OpenCV filters wider pixels with kernels up to 5 only
            cv::Mat expected;
            cv::medianBlur(image, expected, k);
            for (int threads : {1, 2, 3, 8}) {
                cv::Mat banded;
                qor::MedianBlur(image, banded, k, threads);
                ASSERT_EQ(banded.type(), expected.type());
                ASSERT_EQ(std::memcmp(banded.data, expected.data, expected.total() * expected.elemSize()), 0)
                    << "type " << type << ", k " << k << ", " << threads << " threads";
            }
        }
    }
}

} // namespace
