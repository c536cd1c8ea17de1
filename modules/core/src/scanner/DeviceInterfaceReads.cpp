// Read commands beyond the properties: factory values, board queries, device and scanner state.
#include <cstdio>
#include <vector>

#include "device/DeviceImpl.h"
#include "qor/IImageStackGrabber.h"
#include "scanner/DeviceInterface.h"

namespace {

// Reads answered by the factory setting at the id's position in a run of keys of one section.
struct FactoryRun {
    // Id first + n is answered by keys[n], so the keys must keep the order of the consecutive ids;
    // a key inserted in the middle shifts the answers of all later ones.
    GetCmds first;
    const char* section;
    std::vector<const char*> keys;
};

// Must stay above kFactoryRuns, which copies this vector during static initialization, in order of
// definition.
const std::vector<const char*> kCameraModeKeys = {
    "name",   "maxexposuretime", "framerate",   "left", "top",         "width",
    "height", "lastframedelay",  "pixelformat", "adc",  "triggermode", "help"};

const FactoryRun kFactoryRuns[] = {
    {GetCmds::GetCalibrationId,
     "factory:calib",
     {"calibration_id", "database_id", "measurement_time", "creation_time", "git_hash", "version", "sdbcrc"}},
    {static_cast<GetCmds>(7), "factory:camera", {"type", "serialnumber", "connection_type", "sdk"}},
    {GetCmds::GetCameraMode1Name, "factory:camera:mode1", kCameraModeKeys},
    {static_cast<GetCmds>(23), "factory:camera:mode2", kCameraModeKeys},
    {GetCmds::GetOrderNumber,
     "general",
     {"ordernumber", "productversion", "producer", "description", "serialnumber", "mac", "revision",
      "workingrange_z_start", "measuringrange_x", "measuringrange_y", "measuringrange_z", "pixel_x_max",
      "pixel_y_max"}},
    {GetCmds::GetIpAddress, "network", {"ip", "gw", "ipmask", "dhcp", "data_port", "kexa_port_cli", "kexa_port_srv"}},
};

// The section and key a factory read answers; empty when the id is none of them.
std::optional<std::pair<const char*, const char*>> FactoryKey(GetCmds id)
{
    // The first run that holds the id wins, so runs must not overlap. Id 25, for example, has
    // offset 2 in the run that starts at 23 and so reads "framerate" of "factory:camera:mode2";
    // for the run that starts at 7 its offset is 18, past the four keys.
    const auto value = static_cast<std::int32_t>(id);
    for (const FactoryRun& run : kFactoryRuns) {
        const auto offset = value - static_cast<std::int32_t>(run.first);
        if (offset >= 0 && offset < static_cast<std::int32_t>(run.keys.size()))
            return std::make_pair(run.section, run.keys[offset]);
    }
    return std::nullopt;
}

// A board answer "Name=value": the text after the first '=' up to the next; the whole line when
// it holds no '='.
std::string AnswerValue(const std::string& line)
{
    const auto parts = DeviceInterface::getMultiString(line);
    return parts.size() >= 2 ? parts[1] : line;
}

// Entry k of a multi-exposure list, numbered from the first read of its five.
std::string ListEntry(const std::vector<std::string>& list, GetCmds id, GetCmds first)
{
    // The id must have passed InFive. With three entries stored, the fourth read gives "not
    // initialized", still as a successful read. Entries that setMultiExposureEntry skipped while
    // growing the list exist and read as empty texts.
    const auto index = static_cast<std::size_t>(static_cast<std::int32_t>(id) - static_cast<std::int32_t>(first));
    return index < list.size() ? list[index] : "not initialized";
}

bool InFive(GetCmds id, GetCmds first)
{
    const auto offset = static_cast<std::int32_t>(id) - static_cast<std::int32_t>(first);
    return offset >= 0 && offset < 5;
}

// The format must take exactly one double. The largest float under "%f" needs 46 characters and
// fits; longer output of a huge double is cut to 63.
std::string Printed(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

} // namespace

// Looks the id up in the factory runs and the two exposure lists before the switch. An empty
// result means an unknown id, which handleReadCommand turns into -10.
std::optional<int> DeviceInterface::groupRead(GetCmds id, std::string& answer)
{
    const auto device = Device();
    if (const auto key = FactoryKey(id)) {
        answer = device->GetSettings()->GetUserSetting(key->first, key->second, true);
        return 0;
    }
    if (InFive(id, GetCmds::GetMultiExposureGain1)) {
        answer = ListEntry(multiExposureGains_.Get(), id, GetCmds::GetMultiExposureGain1);
        return 0;
    }
    if (InFive(id, GetCmds::GetMultiExposureTime1)) {
        answer = ListEntry(multiExposureTimes_.Get(), id, GetCmds::GetMultiExposureTime1);
        return 0;
    }
    switch (id) {
    case GetCmds::GetHardwareVersion:
    case GetCmds::GetFirmwareVersion: {
        const bool hardware = id == GetCmds::GetHardwareVersion;
        const auto reply = queryBoard(hardware ? "GetHardwareVersion" : "GetFirmwareVersion");
        if (!reply)
            return -4;
        // Without a reply the answer stays untouched and -4 is returned. A refused firmware read
        // passes on the board's text with -10, while a refused hardware read returns 0.
        const bool refused = reply->status == qor::SerialPort::BoardStatus::Bad;
        if (refused && hardware)
            answer = device->GetSettings()->GetUserSetting("general:hardwareversion", "general", true);
        else
            answer = AnswerValue(reply->answer);
        return refused && !hardware ? -10 : 0;
    }
    case GetCmds::GetTemperature:
        answer = AnswerValue(device->GetTemperature());
        return 0;
    case GetCmds::GetXmlDescriptor:
        device->GetInfo(answer, "XML");
        return 0;
    case GetCmds::GetXmlDescriptorExpert:
        device->GetInfo(answer, "XMLexpert");
        return 0;
    case GetCmds::GetIntrinsicCameraParameter: {
        const auto intrinsics = getCameraParameterIntrinsic();
        if (!intrinsics)
            return -105; // no sensor database has given a calibration yet
        answer = *intrinsics;
        return 0;
    }
    case GetCmds::GetCameraImageDistortion: {
        // Loaded once, so that both comparisons see the same mode even if a write command changes
        // it meanwhile.
        const auto mode = distortionMode_.load();
        answer = mode == 0 ? "normal" : mode == 1 ? "undistorted" : "unknown";
        return 0;
    }
    case GetCmds::GetPointCloudFormat:
        answer = pointCloudFormat_.Get();
        return 0;
    case GetCmds::GetMaskImagePath:
        answer = maskImagePath_.Get();
        return 0;
    case GetCmds::GetSdbPath:
        answer = device->GetSettings()->GetSensorDatabasePath();
        return 0;
    case GetCmds::GetStacksPerSecond:
        // Without a grabber the read still returns 0 and leaves the answer as it was.
        if (stackGrabber_)
            answer = Printed("%f", stackGrabber_->GetGrabbingStatistics().stacksPerSecond);
        return 0;
    default:
        return std::nullopt;
    }
}

std::optional<std::string> DeviceInterface::getCameraParameterIntrinsic()
{
    cv::Mat matrix;
    cv::Mat distortion;
    {
        // One lock covers both copies, so the matrix and the coefficients belong to the same
        // calibration. Copying a cv::Mat shares its pixels, which are read after the lock is
        // released: an update has to assign new matrices, not write into these.
        const std::lock_guard<std::mutex> lock(calibrationMutex_);
        matrix = cameraMatrix_;
        distortion = distortion_;
    }
    // Empty matrices fail here too, so the element reads below stay in bounds. Those reads also
    // need 32-bit float elements, which is not tested.
    if (matrix.rows != 3 || matrix.cols != 3 || distortion.total() != 4)
        return std::nullopt;
    const auto number = [](float value) { return Printed("%f", value); };
    const auto pair = [&](const char* name, float first, float second) {
        return std::string("\t<") + name + ">\n\t\t<first>" + number(first) + "</first>\n\t\t<second>" +
               number(second) + "</second>\n\t</" + name + ">\n";
    };
    const auto coefficient = [&](const char* name, float value) {
        return std::string("\t\t<") + name + ">" + number(value) + "</" + name + ">\n";
    };
    const auto at = [&](int row, int column) { return matrix.at<float>(row, column); };
    const auto k = [&](int i) { return distortion.at<float>(i); };
    // The four coefficients are in OpenCV's order k1, k2, p1, p2, so indexes 2 and 3 go to p1 and
    // p2, and k3 is written as zero. The focal lengths come from the matrix diagonal and the
    // principal point from its last column. Values have six decimals: 2400.5 becomes
    // "2400.500000".
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Camera>\n") +
           pair("FocalLength", at(0, 0), at(1, 1)) + pair("PrincipalPoint", at(0, 2), at(1, 2)) +
           "\t<Alpha>0</Alpha>\n\t<Distortion>\n" + coefficient("k1", k(0)) + coefficient("k2", k(1)) +
           coefficient("k3", 0.0f) + coefficient("p1", k(2)) + coefficient("p2", k(3)) + "\t</Distortion>\n</Camera>";
}
