#pragma once

#include <memory>
#include <string>

#include "qor/Export.h"
#include "qor/IFrame.h"
#include "qor/IImageStack.h"
#include "qor/IPointCloud.h"
#include "qor/ISettings.h"
#include "qor/Instance.h"

namespace qor {

// Turns an image stack of gray-code and phase-shift patterns into an organised point cloud with
// the calibration of the settings' sensor database. One call at a time per processor.
class QOR_API IPointCloudProcessor : public Instance {
public:
    // Copies of the last call's GC image (16-bit), mask (8-bit) and phase image (scaled to
    // 16 bits); 0 x 0 frames before the first call.
    virtual std::shared_ptr<IFrame> GetGCImage() = 0;
    // Copies count * size bytes of the image's pixels (row-major), at most the image's bytes.
    virtual void GetGCImageBuf(void* destination, unsigned long count, unsigned int size) const = 0;
    virtual std::shared_ptr<IFrame> GetMaskImage() = 0;
    virtual void GetMaskImageBuf(void* destination, unsigned long count, unsigned int size) const = 0;
    // Reads a grey image file; when it has exactly width x height pixels it becomes the mask
    // that "Processing:MaskImage" selects. No result and no error either way.
    virtual void LoadMaskImage(const std::string& path, int width, int height) = 0;
    // Attaches confidences to every following cloud, also with the confidence filter off.
    virtual void SetConfidenceComputation(bool enabled) = 0;
    virtual std::shared_ptr<IFrame> GetPhaseImage() = 0;
    // The phase image's float values.
    virtual void GetPhaseImageBuf(void* destination, unsigned long count, unsigned int size) const = 0;
    // A new point cloud from the stack with the settings and their loaded sensor database;
    // the mask frame (8-bit, the stack's size) limits the pixels measured.
    virtual std::shared_ptr<IPointCloud> Process(std::shared_ptr<IImageStack> stack,
                                                 std::shared_ptr<ISettings> settings) = 0;
    virtual std::shared_ptr<IPointCloud> Process(std::shared_ptr<IImageStack> stack,
                                                 std::shared_ptr<ISettings> settings, std::shared_ptr<IFrame> mask) = 0;
};

} // namespace qor
