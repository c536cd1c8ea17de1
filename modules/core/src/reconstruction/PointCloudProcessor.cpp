/*
 * Runs one structured-light reconstruction per call and hands back a point cloud, while the images
 * made on the way stay readable until a later call replaces them. Both public entry points check
 * their input, fix the working size and pass a callback that fills the mask to the private
 * overload. That one copies the settings into the shared stage parameters, builds the reduced
 * image stack, narrows the mask, triangulates and runs the filters. The steps communicate through
 * members, so their order matters and one processor cannot serve two calls at once. Released
 * clouds return to a small locked pool, from which the next call takes its memory.
 */
#include "reconstruction/PointCloudProcessor.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <typeinfo>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <omp.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/RegularFile.h"
#include "core/system_logger.h"
#include "reconstruction/InternalStack.h"
#include "reconstruction/PointCloudImpl.h"
#include "settings/SensorDB.h"
#include "settings/SensorSettingsImpl.h"

namespace qor {
namespace {

constexpr unsigned int MAX_THREADS = 100;
constexpr std::uint32_t VARIANT0_SERIALS[] = {14340425, 15355965, 15355966, 15637173, 16025954};
constexpr std::uint32_t MODEL_6 = 6;
const Point3d INVALID_POINT{0.0f, 0.0f, -1.0f, 0.0f};

// Forgets the cloud under construction when the call ends, however it ends.
struct CloudUnderConstruction {
    // Refers to the processor's own pointer; a copy of the pointer would leave that one dangling
    // after the call.
    PointCloudImpl*& cloud;
    ~CloudUnderConstruction() { cloud = nullptr; }
};

SensorSettingsImpl& OwnSettings(const std::shared_ptr<ISettings>& settings)
{
    // A null pointer raises the same exception type as a settings object of another class, for
    // which the reference cast below throws std::bad_cast.
    if (!settings)
        throw std::bad_cast();
    return dynamic_cast<SensorSettingsImpl&>(*settings);
}

// "Processing:ResizeFactor": a whole number of at least 1 (0 or a negative number cannot size an
// image).
unsigned int ReadResizeFactor(const SensorSettingsImpl& settings)
{
    const int factor = settings.GetInt("Processing:ResizeFactor");
    if (factor < 1)
        throw ExceptionImpl("Processing error! The resize factor must be at least 1.");
    return static_cast<unsigned int>(factor);
}

// Copies the smaller of the caller's buffer (count elements of size bytes) and the image, so
// neither is overrun: count 100 and size 2 copy at most 200 bytes. An empty image or a null
// destination leaves everything untouched. The bytes are read as one run from the first row, which
// requires an image without gaps between rows.
void CopyBytes(const cv::Mat& image, void* destination, unsigned long count, unsigned int size)
{
    if (image.empty() || destination == nullptr)
        return;
    const std::size_t bytes = std::min<std::size_t>(std::size_t(count) * size, image.total() * image.elemSize());
    std::memcpy(destination, image.ptr(), bytes);
}

std::shared_ptr<IFrame> FrameOf(const cv::Mat& image)
{
    // The clone separates the caller's frame from the stage images, whose buffers later calls
    // write into again.
    return std::make_shared<FrameCVImpl>(image.clone());
}

// The 8-bit image at rows x cols in one block, keeping its memory when it already is.
cv::Mat& Sized(cv::Mat& image, int rows, int cols)
{
    // create() keeps a buffer whose size and type already fit, even one with gaps between its
    // rows, so such a buffer has to be dropped first. The pixels are not initialised; the caller
    // must write all of them.
    if (!image.isContinuous())
        image.release();
    image.create(rows, cols, CV_8U);
    return image;
}

// The image copied into the frame's pixels when they have its size and type, else into a new frame.
IFramePtr CopyInto(const IFramePtr& frame, const cv::Mat& image)
{
    if (const auto own = std::dynamic_pointer_cast<FrameCVImpl>(frame)) {
        cv::Mat pixels = own->GetMat(false);
        // With equal size and type copyTo() writes into the existing memory. Otherwise it would
        // give the local header a new buffer and the frame would not receive the pixels.
        if (pixels.size() == image.size() && pixels.type() == image.type()) {
            image.copyTo(pixels);
            return frame;
        }
    }
    return std::make_shared<FrameCVImpl>(image);
}

} // namespace

PointCloudProcessor::PointCloudProcessor()
{
    // The depth-map filters registered here keep this pointer and the address of the stage mask,
    // so they are bound to this object and must not outlive it.
    RegisterBuiltInFilters();
}

std::shared_ptr<IFrame> PointCloudProcessor::GetGCImage()
{
    return FrameOf(stages_.gc);
}

void PointCloudProcessor::GetGCImageBuf(void* destination, unsigned long count, unsigned int size) const
{
    CopyBytes(stages_.gc, destination, count, size);
}

std::shared_ptr<IFrame> PointCloudProcessor::GetMaskImage()
{
    // This is the mask as the last call left it, after the stages narrowed it and, if MSAL or
    // MSAL2 decimated the cloud, thinned to the cloud's grid.
    return FrameOf(stages_.mask);
}

void PointCloudProcessor::GetMaskImageBuf(void* destination, unsigned long count, unsigned int size) const
{
    CopyBytes(stages_.mask, destination, count, size);
}

void PointCloudProcessor::LoadMaskImage(const std::string& path, int width, int height)
{
    const cv::Mat image = IsRegularFile(path) ? cv::imread(path, cv::IMREAD_GRAYSCALE) : cv::Mat();
    // An unreadable file or a size other than the announced one is ignored without an error, and a
    // mask loaded earlier stays in force.
    if (image.empty() || image.cols != width || image.rows != height)
        return;
    image.convertTo(loadedMask_, CV_8U);
    maskImageLoaded_ = true;
}

// Scaled so that the largest value gives 65535; a phase image without a positive value gives
// zeros.
std::shared_ptr<IFrame> PointCloudProcessor::GetPhaseImage()
{
    cv::Mat scaled;
    if (!stages_.phase.empty()) {
        double largest = 0.0;
        cv::minMaxIdx(stages_.phase, nullptr, &largest);
        // The conversion saturates, which is why the factor can use 65536: with a largest value of
        // 2.0 the factor is 32768, so 1.0 becomes 32768 and 2.0 becomes 65536, clipped to 65535.
        // Negative values clip to 0.
        stages_.phase.convertTo(scaled, CV_16U, largest > 0.0 ? 65536.0 / largest : 0.0);
    }
    return std::make_shared<FrameCVImpl>(scaled);
}

void PointCloudProcessor::GetPhaseImageBuf(void* destination, unsigned long count, unsigned int size) const
{
    // Unlike GetPhaseImage, this gives the unscaled CV_32F values, four bytes per pixel.
    CopyBytes(stages_.phase, destination, count, size);
}

void PointCloudProcessor::SetWorkingSize(const IImageStack& stack, unsigned int resizeFactor)
{
    // Integer division drops the remainder: 1081 rows with a factor of 4 give 270.
    const unsigned int rows = stack.Height() / resizeFactor;
    const unsigned int cols = stack.Width() / resizeFactor;
    // An empty stack passes here so that the private Process can report it with its own message.
    // The members change only after this check.
    if (stack.Size() != 0 && (rows == 0 || cols == 0))
        throw ExceptionImpl("Processing error! The resize factor leaves no pixel of the image stack.");
    parameters_.resizeFactor = resizeFactor;
    rows_ = rows;
    cols_ = cols;
}

std::shared_ptr<IPointCloud> PointCloudProcessor::Process(std::shared_ptr<IImageStack> stack,
                                                          std::shared_ptr<ISettings> settings)
{
    if (!stack)
        throw ExceptionImpl("Image stack is null");
    SensorSettingsImpl& own = OwnSettings(settings);
    const unsigned int resizeFactor = ReadResizeFactor(own);
    parameters_.hardwareAcceleration = own.GetBool("Processing:HardwareAcceleration");
    const bool useMaskImage = own.GetBool("Processing:MaskImage");
    // The mask callback below reads rows_ and cols_, so the working size must be set before it
    // runs.
    SetWorkingSize(*stack, resizeFactor);

    return Process(stack, own, [&](cv::Mat& mask) {
        Sized(mask, int(rows_), int(cols_));
        if (!maskImageLoaded_ || !useMaskImage)
            mask.setTo(1);
        else if (loadedMask_.size() == mask.size())
            loadedMask_.copyTo(mask);
        else
            cv::resize(loadedMask_, mask, mask.size(), 0, 0, cv::INTER_LINEAR);
    });
}

std::shared_ptr<IPointCloud> PointCloudProcessor::Process(std::shared_ptr<IImageStack> stack,
                                                          std::shared_ptr<ISettings> settings,
                                                          std::shared_ptr<IFrame> maskFrame)
{
    if (!stack)
        throw ExceptionImpl("Image stack is null");
    if (!maskFrame)
        throw ExceptionImpl("Maks frame is null");
    // A multi-exposure stack hands out no frames: its own size is that of its frames.
    const IFramePtr first = stack->Frame(0);
    const std::uint32_t width = first ? first->GetWidth() : stack->Width();
    const std::uint32_t height = first ? first->GetHeight() : stack->Height();
    // The mask must have the size of the unreduced frames; the callback below thins it by the
    // resize factor.
    if (maskFrame->GetWidth() != width || maskFrame->GetHeight() != height)
        throw ExceptionImpl("Mask dimensions dont match the image stack dimensions");
    // The callback copies the frame into a buffer of one byte per pixel, which a deeper image
    // would overrun.
    if (maskFrame->GetBitsPerPixel() != 8)
        throw ExceptionImpl("Mask must me a 8-bit grayscale image. Use Get8Bit() method");
    SensorSettingsImpl& own = OwnSettings(settings);
    const unsigned int resizeFactor = ReadResizeFactor(own);
    SetWorkingSize(*stack, resizeFactor);

    return Process(stack, own, [&](cv::Mat& mask) {
        const int rows = int(maskFrame->GetHeight()), cols = int(maskFrame->GetWidth());
        if (resizeFactor == 1) {
            // The frame writes its pixels as one block, so the destination has to be continuous;
            // Sized sees to that.
            maskFrame->GetDataBufferCopy(Sized(mask, rows, cols).data);
            return;
        }
        cv::Mat full(rows, cols, CV_8U);
        maskFrame->GetDataBufferCopy(full.data);
        mask = TakeEveryNth(full, resizeFactor, int(rows_), int(cols_));
    });
}

std::vector<cv::Mat> PointCloudProcessor::MakeInternalStack(const std::shared_ptr<IImageStack>& stack,
                                                            unsigned int resizeFactor) const
{
    // The qualified name is needed because the member function hides the free function of the same
    // name. The working size and the prefilter members must already hold this call's values.
    return qor::MakeInternalStack(
        stack->Size(), [&](unsigned int i) { return stack->GetReadyMat(i); }, resizeFactor, int(rows_), int(cols_),
        prefilter_, int(prefilterKernel_));
}

std::shared_ptr<IPointCloud> PointCloudProcessor::Process(const std::shared_ptr<IImageStack>& stack,
                                                          ISettings& anySettings, const MaskFill& fillMask)
{
    if (stack->Size() == 0)
        throw ExceptionImpl("Processing error! The image stack is empty.");
    SensorSettingsImpl& settings = dynamic_cast<SensorSettingsImpl&>(anySettings);
    const std::shared_ptr<ISensorDB> database = settings.SensorDatabase();
    if (!database || !database->Loaded())
        throw ExceptionImpl("Processing error! The sensor database is empty.");

    // The mask is filled only after the checks above, so a call they reject leaves the images of
    // the previous call in place.
    fillMask(stages_.mask);
    // Only the headers are dropped; the stages keep the buffers for reuse. A call that fails
    // midway thus shows empty GC and phase images instead of those of an earlier call.
    stages_.gc = cv::Mat();
    stages_.phase = cv::Mat();
    filterOrder_.clear();
    StageParameters& p = parameters_;

    const std::string fading = settings.Get("Processing/FadingCompensation:Enabled");
    // Any other text keeps the value of the previous call, which is false at first.
    if (fading == "1" || fading == "0")
        p.fadingCompensation = fading == "1";
    const bool l2Optimization = settings.GetBool("Processing/L2Optimization:Enabled");
    SensorDB& db = dynamic_cast<SensorDB&>(*database);
    const bool modelSix = db.GetSensorModel() == MODEL_6;
    XCalProcessor& xcal = db.GetXCal();
    xcal.SetBoxCheck(settings.GetBool("Processing:BoundingBox"));
    if (modelSix) {
        p.codeVariant = 2;
        p.patternMode = 3;
    } else {
        const std::uint32_t serial = db.GetSerial();
        // A listed serial number such as 15355965 is counted once and gives variant 0; an unlisted
        // one is counted zero times and gives variant 1.
        p.codeVariant = std::count(std::begin(VARIANT0_SERIALS), std::end(VARIANT0_SERIALS), serial) ? 0 : 1;
    }

    // A setting of 0 becomes 1 and 250 becomes 100. OpenMP needs a positive count, and switching
    // off dynamic adjustment keeps the runtime from choosing a smaller team by itself.
    p.threads = std::clamp(settings.GetUInt("Test:NumThreads"), 1u, MAX_THREADS);
    omp_set_dynamic(0);
    omp_set_num_threads(int(p.threads));
    const std::string order = settings.Get("Processing:FilterOrder");
    // "FOutliers/PMedian" gives two names. Two separators in a row give an empty name, which
    // matches no filter and is skipped by Filter3d.
    boost::algorithm::split(filterOrder_, order, boost::algorithm::is_any_of("/\\"));
    prefilter_ = settings.GetBool("Processing/PhaseImagePrefilter:Enabled");
    prefilterKernel_ = settings.GetUInt("Processing/PhaseImagePrefilter:KernelSize");

    stages_.clock.Start();
    std::vector<cv::Mat> internal = MakeInternalStack(stack, p.resizeFactor);
    stages_.clock.Lap("stack");
    // The cloud's texture, a copy of the bright frame (normalised when asked), is made beside the
    // stages, in the pixels of the texture of the cloud the caller let go, and handed to the cloud
    // before the filters run.
    const bool normalizeTexture = settings.GetBool("Processing:NormalizeTexture");
    std::shared_ptr<PointCloudImpl> spare = TakeSpareCloud();
    // The task holds its own header of the bright frame, so the stages may replace entries of the
    // stack meanwhile. The old texture is taken while the lambda is built, before MakeCloud resets
    // or drops the spare cloud. If a stage throws, the future's destructor waits for the task to
    // end.
    std::future<IFramePtr> texture =
        std::async(std::launch::async,
                   [bright = internal.at(0), normalizeTexture, reused = spare ? spare->TakeTexture() : IFramePtr()] {
                       IFramePtr copy = CopyInto(reused, bright);
                       if (normalizeTexture)
                           copy->Normalize();
                       return copy;
                   });
    const std::shared_ptr<PointCloudImpl> cloud = MakeCloud(std::move(spare));
    stages_.clock.Lap("cloud");
    // ToSensorFrame and Filter3d reach the cloud through this member; the guard below clears it on
    // return or exception.
    cloud_ = cloud.get();
    const CloudUnderConstruction scope{cloud_};

    SystemLogger& log = SystemLogger::getInstance();
    p.confidenceFilter = settings.GetBool("Processing/ConfidenceFilter:Enabled");
    log.writeLogFormat(LOG_INFO, "Generate Confidence Mask - Enabled: %i", p.confidenceFilter ? 1 : 0);
    // The confidence image is made on request or because the filter needs it. It takes its size
    // from the mask and is read by NarrowMask, so it belongs between the two.
    if (confidenceComputation_ || p.confidenceFilter) {
        log.writeLogFormat(LOG_INFO, "Compute Confidences");
        stages_.ComputeConfidence(internal);
        log.writeLogFormat(LOG_INFO, "Write Confidence to Pointcloud");
        cloud->SetConfidence(stages_.confidence);
        log.writeLogFormat(LOG_INFO, "Successfull");
        if (p.confidenceFilter) {
            p.confidenceThreshold = static_cast<float>(settings.GetDouble("Processing/ConfidenceFilter:Threshold"));
            log.writeLogFormat(LOG_INFO, "Generate Confidence Mask - Thres: %f", double(p.confidenceThreshold));
        }
    }
    p.intensityThreshold = static_cast<std::uint16_t>(settings.GetInt("Processing/GB:Threshold"));
    p.erosion = settings.GetBool("Processing/Erosion:Enabled");
    if (p.erosion)
        p.erosionKernel = settings.GetInt("Processing/Erosion:KernelSize");
    p.contrastComparison = settings.GetBool("Processing/ContrastComparisonFiltering:Enabled");
    if (p.contrastComparison)
        p.minPhaseContrast = settings.GetDouble("Processing/ContrastComparisonFiltering:MinPhaseContrast");
    p.gcOffset = settings.GetInt("Test:GCOffset");
    p.avoidNegativeSlopes = settings.GetBool("Processing:AvoidNegativeSlopes");
    p.repetitions = settings.GetUInt("Test:NumRep");
    p.projectorDistortion = settings.GetBool("Test:ApplyProjDistortion");
    // The parameters outlive the call, so the function of an earlier call, which refers to that
    // call's sensor database, has to go even when no correction is wanted now.
    p.correction = nullptr;
    if (l2Optimization)
        p.correction = [&xcal](Point3d* points, const unsigned char* mask, long long count, unsigned int& valid) {
            xcal.ProcessPoints(points, mask, static_cast<std::size_t>(count), valid, INVALID_POINT);
        };

    stages_.NarrowMask(internal, p);
    std::vector<Point3d>& points = *cloud;
    // Writes one point per mask pixel straight into the cloud's storage, so the cloud must have
    // exactly the working size.
    const unsigned int valid = stages_.Triangulate(internal, p, db.GetCalibrationData(), points.data());
    cloud->SetNumberOfValidPoints(valid);
    // Waits for the texture task and rethrows any exception it raised. The lap that follows
    // therefore measures only the remaining wait, not the whole copy.
    cloud->SetTexture(texture.get());
    stages_.clock.Lap("texture");
    if (modelSix) {
        ToSensorFrame(db.GetCalibrationData());
        stages_.clock.Lap("sensorframe");
    }

    // The depth-map filters read these two members when they run, so they must be set before
    // Filter3d.
    postMedianErosion_ = settings.GetBool("Processing/PostMedianErosion:Enabled");
    if (postMedianErosion_)
        postMedianErosionKernel_ = settings.GetInt("Processing/PostMedianErosion:KernelSize");
    CreateFiltersOrderMap(settings);
    Filter3d(filterParams_);
    return Lend(cloud);
}

std::shared_ptr<PointCloudImpl> PointCloudProcessor::TakeSpareCloud()
{
    // Clouds come back on whichever thread drops the last handle, hence the lock. Moving leaves
    // the pool empty, so no cloud can be handed out twice.
    std::lock_guard<std::mutex> lock(cloudPool_->mutex);
    return std::move(cloudPool_->spare);
}

std::shared_ptr<PointCloudImpl> PointCloudProcessor::MakeCloud(std::shared_ptr<PointCloudImpl> spare)
{
    if (spare && spare->GetWidth() == cols_ && spare->GetHeight() == rows_) {
        // The triangulation writes every point of the grid.
        spare->Reset(nullptr, false, PointCloudImpl::KeptPoints::AsTheyAre);
        return spare;
    }
    // Lets go of the unfitting cloud before allocating, so that memory need not hold both.
    spare.reset();
    return std::make_shared<PointCloudImpl>(cols_, rows_, nullptr, false);
}

std::shared_ptr<IPointCloud> PointCloudProcessor::Lend(std::shared_ptr<PointCloudImpl> cloud)
{
    PointCloudImpl* const raw = cloud.get();
    // A weak reference lets a handle outlive the processor without keeping the pool alive.
    const std::weak_ptr<CloudPool> pool = cloudPool_;
    // The deleter owns the cloud and deletes nothing itself. It is mutable because it moves the
    // cloud out into the pool.
    return std::shared_ptr<IPointCloud>(raw, [cloud = std::move(cloud), pool](IPointCloud*) mutable {
        if (const std::shared_ptr<CloudPool> open = pool.lock()) {
            std::lock_guard<std::mutex> lock(open->mutex);
            // The pool holds a single cloud: when a caller releases two, the later one replaces
            // the earlier.
            open->spare = std::move(cloud);
        }
    });
}

// Model-6 sensors report points in the sensor's frame: p -> R (p - t) for the calibration's R
// and t, computed as the inverse of the 4 x 4 matrix [R 0; t 1], transposed.
void PointCloudProcessor::ToSensorFrame(const CalibrationDataImpl& calibration)
{
    // For a rotation R the transposed inverse is [R, -R t; 0, 1]. With R the identity and t = (10,
    // 0, 0), its last column starts with -10, and the point (12, 5, 3) becomes (2, 5, 3).
    cv::Matx44f A = cv::Matx44f::zeros();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            A(r, c) = static_cast<float>(calibration.R[3 * r + c]);
    for (int c = 0; c < 3; ++c)
        A(3, c) = static_cast<float>(calibration.t[c]);
    A(3, 3) = 1.0f;
    cv::Matx44f inverse = cv::Matx44f::eye();
    if (cv::LU(A.val, 4 * sizeof(float), 4, inverse.val, 4 * sizeof(float), 4) == 0)
        inverse = cv::Matx44f::zeros();
    const cv::Matx44f M = inverse.t();
    float R[3][3], t[3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            R[r][c] = M(r, c);
        t[r] = M(r, 3);
    }
    cloud_->AffineTransform(R, t);
}

} // namespace qor
