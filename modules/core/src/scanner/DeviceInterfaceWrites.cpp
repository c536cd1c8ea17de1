// Write commands of settings, the sensor database and files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "core/RegularFile.h"
#include "core/system_logger.h"
#include "qor/IImageStackGrabber.h"
#include "qor/IPointCloud.h"
#include "qor/IPointCloudProcessor.h"
#include "scanner/DeviceInterface.h"
#include "scanner/SaveFileName.h"
#include "settings/SensorSettingsImpl.h"

namespace {

// The reset loop includes this id, so it visits 53 ids, 0 to 52. A property with a higher id is
// left out of the reset until this bound is raised.
constexpr std::int32_t kHighestPropertyId = 52;
const char* const kMultiExposureEnabled = "CameraSettings:MultiExposureEnabled";
const char* const kStackCountKey = "nrStacks";

// The cast is to a reference, so settings of another class raise std::bad_cast instead of giving a
// null. The result points into the object the shared pointer owns, so a caller keeps that pointer
// for as long as it uses the reference.
qor::SensorSettingsImpl& SettingsImpl(const std::shared_ptr<qor::ISettings>& settings)
{
    return dynamic_cast<qor::SensorSettingsImpl&>(*settings);
}

std::tm LocalTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, whereas std::localtime returns a static buffer
    // that another thread could overwrite.
    localtime_r(&now, &local);
    return local;
}

template <class T> void WriteLittleEndian(std::ostream& out, T value)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T)); // the library's files are little-endian, as its hosts
    out.write(reinterpret_cast<const char*>(bytes), sizeof(T));
}

template <class T> T ReadLittleEndian(std::istream& in)
{
    // The zeroes matter on a short read: bytes the stream can't deliver stay 0 and no error is
    // returned. A state file that ends right after its settings text therefore gives a stack count
    // of 0.
    unsigned char bytes[sizeof(T)] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof(T));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Measures by seeking to the end and then back, so the next read continues where the last one
// stopped. On a failed stream tellg gives -1 and the answer is 0.
std::uint64_t RemainingBytes(std::istream& in)
{
    const auto here = in.tellg();
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    in.seekg(here);
    return here < 0 || end < here ? 0 : static_cast<std::uint64_t>(end - here);
}

// The user settings text as a length-prefixed record at the stream's position.
void saveSensorSettings(std::ostream& out, const std::string& text)
{
    // The length takes four bytes and counts the bytes of the text without a terminator: a text of
    // 300 bytes makes a record of 304.
    WriteLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The settings text of a state file; a length beyond the file's end reads what is there, a length
// beyond the bound of a settings file gives no text.
std::optional<std::string> ReadSettingsRecord(std::ifstream& in)
{
    const auto length = ReadLittleEndian<std::uint32_t>(in);
    // The length comes from the file, so it is checked before any memory is sized by it.
    if (length > qor::kSettingsFileMaxBytes)
        return std::nullopt;
    // With a length of 1000 and 200 bytes left, the text gets 200 characters. The read below then
    // asks for no more than the file holds.
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(length, RemainingBytes(in))), '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    return text;
}

std::string FormattedGain(float gain)
{
    // "%f" writes six decimals, so 1.5 becomes "1.500000". The largest finite float needs 39
    // digits, a point and six decimals, which with sign and terminator still fits in 64.
    char text[64];
    std::snprintf(text, sizeof(text), "%f", gain);
    return text;
}

// Every property's user setting back to its default text; the records keep their current texts.
void setSettingsToDefault(const PropertyModel& properties, const std::shared_ptr<qor::ISettings>& settings)
{
    for (std::int32_t id = 0; id <= kHighestPropertyId; ++id) {
        const Properties record = properties.Property(static_cast<PropertyId>(id));
        // An id without a settings path has nothing to write back and is skipped.
        if (!record.path.empty())
            settings->SetUserSetting(record.path, "current", record.defaultValue, false);
    }
    // Applied once after the loop, so the defaults go in together and not one property at a time.
    settings->ApplySettings(false);
}

// One stack of a stack list: its exposure text and the path of its stack file.
struct ListedStack {
    // Kept as the text of the list line, because setAcquisitionParams takes the exposures as
    // strings.
    std::string exposure;
    std::string path;
};

// The stacks a list file names; a list shorter than its count gives the stacks it holds.
std::vector<ListedStack> ReadStackList(std::istream& in)
{
    // The first line holds the key and the count; after it each stack takes two lines, exposure
    // then path. A complete list of 3 stacks thus has 7 lines.
    std::string line;
    std::getline(in, line);
    const auto parts = DeviceInterface::getMultiString(line);
    int count = 0;
    // Without the key the count stays 0 and the result is an empty list, not an error. A count
    // that isn't a number makes std::stoi throw.
    if (parts.size() >= 2 && parts[0] == kStackCountKey)
        count = std::stoi(parts[1]);
    // loadHdrFromStackList passes the number of stacks on as a std::uint8_t, so 255 is the most
    // that survives the conversion; 256 would turn into 0.
    if (count < 0 || count > UINT8_MAX)
        throw std::out_of_range("stack count of a stack list");
    SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "Load HDR from List: %d Stacks", count);
    std::vector<ListedStack> stacks;
    for (int i = 0; i < count; ++i) {
        ListedStack stack;
        if (!std::getline(in, stack.exposure))
            break;
        SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "ExposureTime: %s", stack.exposure.c_str());
        // A stack counts only when both of its lines are there: an exposure at the end of the list
        // with no path after it is dropped.
        if (!std::getline(in, stack.path))
            break;
        SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "StackPath: %s", stack.path.c_str());
        stacks.push_back(stack);
    }
    return stacks;
}

// Every load fills a new stack: one that waits in the queue or is being processed keeps its
// frames. Offline stacks are taken as sorted.
std::shared_ptr<qor::ImageStackImpl> NewStackToLoad(bool offline)
{
    auto stack = std::make_shared<qor::ImageStackImpl>();
    if (offline)
        stack->SetStackSorted();
    return stack;
}

// A stack file's frames scaled from 16 to 12 bits, as the HDR merge takes them.
std::shared_ptr<qor::ImageStackImpl> LoadScaledStack(const std::string& path)
{
    auto stack = std::make_shared<qor::ImageStackImpl>();
    stack->Load(path);
    for (std::uint32_t j = 0; j < stack->Size(); ++j) {
        cv::Mat pixels = stack->GetReadyMat(j); // shares the frame's pixels
        // Divides in place, so 65520 becomes 4095. OpenCV rounds to the nearest integer here and
        // doesn't truncate: 47 becomes 3.
        pixels /= 16;
    }
    return stack;
}

// Removes the files a command saved when it does not save all of them.
class SavedFiles {
public:
    SavedFiles() = default;
    // A copy would hold the same paths, and its destructor would delete files the other object
    // still means to keep.
    SavedFiles(const SavedFiles&) = delete;
    SavedFiles& operator=(const SavedFiles&) = delete;
    // Runs on an early return and on an exception alike, so a caller needs no cleanup of its own.
    // After Keep the list is empty and nothing is removed.
    ~SavedFiles()
    {
        // With an error code, remove reports a failure without throwing, so the destructor goes on
        // to the remaining paths.
        std::error_code error;
        for (const std::string& path : paths_)
            std::filesystem::remove(path, error);
    }
    void Add(const std::string& path) { paths_.push_back(path); }
    void Keep() { paths_.clear(); }

private:
    std::vector<std::string> paths_;
};

// The frames of a stack as base + "_" + index + ".png": all of them or none.
int SaveFramesAsPng(const qor::IImageStack& stack, const std::string& base)
{
    const auto count = static_cast<std::uint8_t>(stack.Size());
    SavedFiles saved;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string path = base + "_" + std::to_string(i) + ".png";
        const int answer = SaveCommandAnswer(SaveImageFile(path, stack.GetReadyMat(i)));
        // If frame 3 fails, frames 0, 1 and 2 are already registered and are removed as saved goes
        // out of scope.
        if (answer != 0)
            return answer;
        saved.Add(path);
    }
    // Must come before the successful return, or the destructor would delete the frames just
    // written.
    saved.Keep();
    return 0;
}

// The cloud's own confidence image writer, which appends ".png" to the name it is given and
// reports nothing: the image is read back to tell whether it was written whole.
int SaveConfidenceImageFile(const qor::IPointCloud& cloud, const std::string& base)
{
    if (cloud.GetConfidences().empty())
        return 0; // no confidences, no image
    const std::string extension = ".png";
    return SaveCommandAnswer(qor::SaveThroughTemporary(base + extension, [&](const std::string& temporary) {
        // The writer adds ".png" itself, so the four characters are cut from the temporary name
        // first. This relies on that name ending in ".png"; otherwise the read below would look
        // for a different file.
        cloud.SaveConfidenceImage(temporary.substr(0, temporary.size() - extension.size()));
        return !cv::imread(temporary, cv::IMREAD_UNCHANGED).empty();
    }));
}

} // namespace

// Handles one write command and gives its answer, 0 on success. An id that isn't handled here
// gives std::nullopt, which the caller can tell apart from an answer. Missing or unusable input
// files give -11, a missing stack -101 and a missing point cloud -1000.
std::optional<int> DeviceInterface::settingsAndFilesWrite(SetCmds id, const std::string& value)
{
    const auto device = Device();
    const auto settings = device->GetSettings();
    switch (id) {
    case SetCmds::SetSdbPath:
        settings->SetSensorDatabasePath(value);
        return 0;
    case SetCmds::SetSdbDownloadCancel:
        device->CancelSensorDatabaseDonwload();
        return 0;
    case SetCmds::SetSettingsDefault:
        setSettingsToDefault(properties_, settings);
        return 0;
    case SetCmds::SetSaveSettings: {
        std::string text;
        device->GetInfo(text, "XML");
        // The value is a name without extension, as ".set" is added in both cases: "a" is saved as
        // "a.set".
        const std::string path = (value.empty() ? defaultFileName("Settings_") : value) + ".set";
        return SaveCommandAnswer(qor::SaveStream(path, std::ios::openmode(), [&](std::ofstream& out) { out << text; }));
    }
    case SetCmds::SetLoadSettings: {
        const auto text = qor::ReadRegularFile(value, qor::kSettingsFileMaxBytes);
        if (!text)
            return -11;
        SettingsImpl(settings).SetUserSettings(*text);
        fillMaps();
        return 0;
    }
    case SetCmds::SetSaveAcquisitionState:
    case SetCmds::SetSaveServiceData:
        return saveAcquisitionState(value);
    case SetCmds::SetLoadAcquisitionState:
        return loadAcquisitionState(value);
    case SetCmds::SetSaveImageStack: {
        // Get returns a copy of the shared pointer, so this stack stays alive even if another
        // thread puts a new one in place during the save.
        const auto stack = loadedStack_.Get();
        if (!stack)
            return -101;
        // Here the extension belongs to the default name only; a given path is used exactly as it
        // stands.
        const std::string path = value.empty() ? defaultFileName("Stack_") + ".stack" : value;
        stack->SortStack();
        stack->Save(path);
        return 0;
    }
    case SetCmds::SetLoadImageStack: {
        if (!qor::IsRegularFile(value))
            return -11;
        const auto stack = NewStackToLoad(offlineMode_);
        stack->Load(value);
        // Set comes after Load, so a load that throws leaves the previous stack in place.
        loadedStack_.Set(stack);
        return 0;
    }
    case SetCmds::SetSaveHDRImageStack: {
        const auto stack = hdrStack_.Get();
        if (!stack)
            return -101;
        stack->Save(value.empty() ? defaultFileName("HDR_STACK_") : value);
        return 0;
    }
    case SetCmds::SetLoadHDRImageStack: {
        if (!qor::IsRegularFile(value))
            return -11;
        auto stack = std::make_shared<qor::HdrImageStackImpl>();
        stack->Load(value);
        hdrStack_.Set(stack);
        return 0;
    }
    case SetCmds::SetLoadHDRFromStackList:
        return loadHdrFromStackList(value);
    case SetCmds::SaveImageStackPNG: {
        const auto stack = loadedStack_.Get();
        if (!stack)
            return -101;
        const std::string base = value.empty() ? defaultFileName("StackImage_") : value;
        // Sorted before the export, because the number in each file name is the frame's position
        // in the stack.
        stack->SortStack();
        return SaveFramesAsPng(*stack, base);
    }
    case SetCmds::SaveConfidenceImage: {
        const auto cloud = pointCloud_.Get();
        if (!cloud)
            return -1000;
        return SaveConfidenceImageFile(*cloud, value.empty() ? defaultFileName("Confidence_") : value);
    }
    case SetCmds::SetMaskImagePath:
        return setMaskImagePath(value);
    default:
        return std::nullopt;
    }
}

// Builds the name from the prefix, the order and serial numbers in the settings and the current
// local time. It adds no extension; callers append their own.
std::string DeviceInterface::defaultFileName(const std::string& prefix) const
{
    const auto settings = Device()->GetSettings();
    return TimeStampedFileName(prefix, settings->GetUserSetting("general", "ordernumber", true),
                               settings->GetUserSetting("general", "serialnumber", true), LocalTimeNow());
}

// Writes the settings record, a one-byte stack count and then the frames. With multi-exposure, the
// count is followed by an exposure and a gain for each stack, and the HDR stack takes the place of
// the plain one. loadAcquisitionState reads the same order, so both must change together.
int DeviceInterface::saveAcquisitionState(const std::string& value)
{
    const auto device = Device();
    const auto settings = device->GetSettings();
    auto& impl = SettingsImpl(settings);
    const bool multiExposure = impl.GetBool(kMultiExposureEnabled);
    const auto stack = loadedStack_.Get();
    const auto hdr = hdrStack_.Get();
    if (multiExposure ? !hdr : !stack)
        return -101;

    // The exposure records are read before the file is opened, so a bad list leaves no file.
    std::vector<std::pair<std::int32_t, float>> exposures;
    if (multiExposure) {
        const auto count = static_cast<std::uint8_t>(std::stoi(impl.Get("CameraSettings:MultiExposureNumber")));
        if (count <= 1)
            return -101; // a count of 0 or 1 would read back as a plain stack
        const auto times = multiExposureTimes_.Get();
        const auto gains = multiExposureGains_.Get();
        // The lists may be longer than the count, in which case only the first entries are saved;
        // shorter ones are refused with -12.
        if (times.size() < count || gains.size() < count)
            return -12;
        for (std::size_t i = 0; i < count; ++i)
            exposures.emplace_back(std::stoi(times[i]), std::stof(gains[i]));
    }
    const std::string name = (value.empty() ? defaultFileName("State_") : value) + ".sta";
    std::string text;
    device->GetInfo(text, "XML");

    return SaveCommandAnswer(qor::SaveStream(name, std::ios::binary, [&](std::ofstream& out) {
        saveSensorSettings(out, text);
        if (!multiExposure) {
            stack->SortStack();
            // The count of 1 is what tells the loader that a plain stack follows, with no exposure
            // records.
            WriteLittleEndian<std::uint8_t>(out, 1);
            stack->Save(out);
            return;
        }
        WriteLittleEndian<std::uint8_t>(out, static_cast<std::uint8_t>(exposures.size()));
        // Each record takes eight bytes, so 3 exposures put 24 bytes between the count and the HDR
        // stack.
        for (const auto& exposure : exposures) {
            WriteLittleEndian<std::int32_t>(out, exposure.first);
            WriteLittleEndian<float>(out, exposure.second);
        }
        hdr->Save(out);
    }));
}

int DeviceInterface::loadAcquisitionState(const std::string& value)
{
    std::ifstream in = qor::OpenRegularFile(value);
    if (!in)
        return -11;
    const auto text = ReadSettingsRecord(in);
    if (!text)
        return -11;
    const auto settings = Device()->GetSettings();
    auto& impl = SettingsImpl(settings);
    impl.SetUserSettings(*text);
    fillMaps();
    const auto count = ReadLittleEndian<std::uint8_t>(in);
    if (count <= 1) {
        const auto stack = NewStackToLoad(offlineMode_);
        stack->Load(in);
        loadedStack_.Set(stack);
        return 0;
    }
    std::vector<std::string> times;
    std::vector<std::string> gains;
    for (std::uint8_t i = 0; i < count; ++i) {
        // The lists hold text, which saveAcquisitionState parses back into numbers: a stored 20000
        // becomes "20000" and a gain of 2.5 becomes "2.500000".
        times.push_back(std::to_string(ReadLittleEndian<std::uint32_t>(in)));
        gains.push_back(FormattedGain(ReadLittleEndian<float>(in)));
    }
    auto hdr = std::make_shared<qor::HdrImageStackImpl>();
    hdr->Load(in);
    // Times, gains and stack are put in place only once the HDR stack has loaded, so a load that
    // throws leaves the earlier three as they were.
    multiExposureTimes_.Set(times);
    multiExposureGains_.Set(gains);
    hdrStack_.Set(hdr);
    // The flag is read from the settings just loaded, not from those in force before the call.
    // There may be no grabber, hence the second test.
    if (impl.GetBool(kMultiExposureEnabled) && stackGrabber_)
        stackGrabber_->setHdrMode(true);
    return 0;
}

int DeviceInterface::loadHdrFromStackList(const std::string& value)
{
    const auto list = qor::ReadRegularFile(value, qor::kSettingsFileMaxBytes);
    if (!list)
        return -11;
    std::istringstream in(*list);
    const auto listed = ReadStackList(in);
    // Every listed file is there before the HDR stack is touched.
    for (const ListedStack& stack : listed)
        if (!qor::IsRegularFile(stack.path))
            return -11;
    std::vector<std::string> exposures;
    for (const ListedStack& stack : listed)
        exposures.push_back(stack.exposure);
    // A new HDR stack, put in place once merged: a point cloud being computed keeps its own.
    auto hdr = std::make_shared<qor::HdrImageStackImpl>();
    // Uses the stacks actually listed, not the count in the header: a list that announces 5 but
    // holds 3 requires 3.
    hdr->SetStacksRequired(static_cast<std::uint8_t>(listed.size()));
    // A stack list carries no gains, so each exposure is paired with a gain of "0" to keep both
    // lists the same length.
    hdr->setAcquisitionParams(exposures, std::vector<std::string>(listed.size(), "0"));
    for (const ListedStack& stack : listed)
        hdr->PushStack(LoadScaledStack(stack.path));
    hdrStack_.Set(hdr);
    return 0;
}

int DeviceInterface::setMaskImagePath(const std::string& value)
{
    // Without a processor the command answers 0 before it looks at the path, so even a missing
    // file gives no error then.
    if (!processor_)
        return 0;
    if (!qor::IsRegularFile(value))
        return -11;
    const auto settings = Device()->GetSettings();
    // Both sizes are parsed before anything is changed; a setting that isn't a number throws here
    // and leaves the mask as it was.
    const int width = std::stoi(settings->GetUserSetting("general", "pixel_x_max", true));
    const int height = std::stoi(settings->GetUserSetting("general", "pixel_y_max", true));
    processor_->LoadMaskImage(value, width, height);
    maskImagePath_.Set(value);
    // Loading a mask also switches it on. The setting and the property record are both set to "1",
    // so that a later read of the property agrees with the settings.
    const SetCmds maskWrite = SetCmds::SetMaskImageEnabled;
    settings->SetUserSetting(*PropertyModel::SettingPath(maskWrite), "current", "1", false);
    properties_.SetCurrent(*PropertyModel::PropertyOfWrite(maskWrite), "1");
    settings->ApplySettings(false);
    return 0;
}
