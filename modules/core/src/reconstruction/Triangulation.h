#pragma once

#include <functional>

#include <opencv2/core.hpp>

#include "qor/Types.h"
#include "settings/CalibrationDataImpl.h"

namespace qor {

// Camera rays and projector planes from the XPP image, intersected into 3-D points.
class Triangulation {
public:
    // The instruction set whose kernels run on this processor (chosen once, at the first call).
    static const char* InstructionSet();
    // The calibration parts the intersection needs.
    struct ComputeParams {
        const double* R = nullptr; // camera-to-projector rotation, row-major
        const double* t = nullptr; // and translation
        const SCalibrationParameterBlock* projector = nullptr;
    };
    // Called when set for each range of points after they were counted: corrects every counted
    // point of the range (mask set and z > 0), may move it or make it invalid (then it lowers the
    // count it is given).
    using PointCorrection =
        std::function<void(Point3d* points, const unsigned char* mask, long long count, unsigned int& validCount)>;
    struct Options {
        unsigned int repetitions = 2;    // intersections per pixel
        bool projectorDistortion = true; // refine the projector coordinate with its lens model
        PointCorrection correction;      // volumetric correction, empty for none
        // When set, the pixels are normalised with this camera (and the projector) as
        // NormalizePixelandPorjectorLines does it, range by range right before their intersection:
        // with the full lens model on the way in, leaving the XPP image as it is.
        const SCalibrationParameterBlock* camera = nullptr;
    };

    // Turns pixel and projector coordinates into normalised ones (in place). The camera's lens
    // distortion is undone unless noDistortion is non-zero: with only k1 by the one-coefficient
    // model, with any other coefficient by the five-coefficient model.
    static void NormalizePixelandPorjectorLines(cv::Mat xpp, const cv::Mat& mask,
                                                const SCalibrationParameterBlock& camera,
                                                const SCalibrationParameterBlock& projector, int noDistortion);
    // One-coefficient radial correction of p.x and p.y with k[0].
    static void CompDistortion(cv::Point3_<double>& p, const double* k);
    // Five-coefficient forward distortion of (p.x, p.y), k = (k1, k2, p1, p2, k3).
    static void ApplyDistortion(cv::Point3_<double>& p, const double* k);

    // Triangulates every masked pixel on `threads` threads (blocks of pixels handed out as the
    // threads come free) into `points` (rows x cols, row-major); returns the number of points with
    // Z > 0 after correction. Every point is written (unless threads is 0), so `points` need not
    // be set beforehand: pixels outside the mask, and all pixels without repetitions, get
    // PointCloudImpl::InvalidPoint. The projector coordinates in xpp are working space that the
    // intersections may overwrite.
    static unsigned int Compute3d_N(const ComputeParams& params, cv::Mat& xpp, const cv::Mat& mask, Point3d* points,
                                    unsigned int threads, const Options& options);
    // Triangulates `count` consecutive pixels, writing all their points as Compute3d_N does, then
    // hands them to the correction; returns how many of them count as valid.
    static unsigned int Compute3d_N_Range(const ComputeParams& params, cv::Point3_<double>* xpp,
                                          const unsigned char* mask, Point3d* points, long long count,
                                          const Options& options);
};

} // namespace qor
