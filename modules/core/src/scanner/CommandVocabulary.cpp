/*
 * Builds the two lookup tables that turn the text of a scanner command into its numeric id, one
 * for writes and one for reads. Irregular ids are listed row by row, while numbered entries, mode
 * fields and property families are generated from a first id plus an offset. BuildWriteNames and
 * BuildReadNames merge these into a map at the first call of WriteCommandNames or
 * ReadCommandNames, and later calls return the same map. Entries are stored with operator[], so a
 * name that occurs twice silently keeps the id stored last.
 */
#include "scanner/CommandVocabulary.h"

#include <utility>
#include <vector>

namespace {

// The id is a plain 32-bit integer so that one row type serves both tables. It becomes a SetCmds
// or GetCmds only when the maps are built, and the compiler does not compare a row's number with
// the enumerator of the same name.
struct NamedId {
    const char* name;
    std::int32_t id;
};

// Rows may share an id, which makes their names aliases: "SetSdbPath" and "SetSensorDatabasePath"
// both give 8. The ids 79 to 88 have no row here because BuildWriteNames generates the
// multi-exposure names. A number entered here has to agree with its enumerator in SetCmds.
const NamedId kWriteNames[] = {
    {"SetLoadSdb", 5},
    {"SetLoadSensorDatabase", 5},
    {"SetLoadSdbExpert", 6},
    {"SetLoadSdbFromSensor", 7},
    {"SetLoadSensorDatabaseFromSensor", 7},
    {"SetSdbPath", 8},
    {"SetSensorDatabasePath", 8},
    {"SetSettingsDefault", 9},
    {"SetSaveSettings", 11},
    {"SetLoadSettings", 12},
    {"SetSaveAcquisitionState", 13},
    {"SetLoadAcquisitionState", 14},
    {"SetCameraHeartbeatTimeout", 15},
    {"SetCameraHeartbeatEnable", 16},
    {"SetLEDPower", 17},
    {"SetExposureTime", 18},
    {"SetGain", 19},
    {"SetAutoExposure", 20},
    {"SetSDKFadingCompensation", 21},
    {"SetSDKConfidenceFilter", 22},
    {"SetSDKConfidenceFilterThreshold", 23},
    {"SetSDKResizeFactor", 24},
    {"SetSDKResizeFactorValue", 25},
    {"SetSDKPhaseImagePrefilter", 26},
    {"SetSDKPhaseImagePrefilterKernelSize", 27},
    {"SetSDKPhaseImagePrefilterKernelsize", 27},
    {"SetSDKContrastComparisonFilter", 28},
    {"SetSDKContrastComparisonFilterMinPhase", 29},
    {"SetSDKOutlierFilter", 30},
    {"SetSDKOutlierFilterKernelSize", 31},
    {"SetSDKOutlierFilterKernelsize", 31},
    {"SetSDKOutlierFilterThreshold", 32},
    {"SetSDKOutlierFilterSubstitute", 33},
    {"SetSDKPMedianFilter", 34},
    {"SetSDKPMedianFilterKernelSize", 35},
    {"SetSDKPMedianFilterKernelsize", 35},
    {"SetSDKMSAL2Filter", 36},
    {"SetSDKMSAL2FilterKernelSize", 37},
    {"SetSDKMSAL2FilterKernelsize", 37},
    {"SetSDKMSAL2FilterIteration", 38},
    {"SetSDKMSAL2FilterReductionFactor", 39},
    {"SetSDKSORFilter", 40},
    {"SetSDKSORFilterKernelSize", 41},
    {"SetSDKSORFilterSigma", 42},
    {"SetSDKSORFilterSmoothingEnabled", 43},
    {"SetSDKSORFilterSmoothingThreshold", 44},
    {"SetTriggerSoftware", 46},
    {"SetAcquisitionStart", 47},
    {"SetAcquisitionStop", 48},
    {"SetCameraMode", 49},
    {"SetStackAcquisitionMode", 50},
    {"SetRoi1OffsetX", 51},
    {"SetRoi1OffsetY", 52},
    {"SetRoi1Width", 53},
    {"SetRoi1Height", 54},
    {"SetSaveImageStack", 55},
    {"SetLoadImageStack", 56},
    {"SetSaveHDRImageStack", 57},
    {"SetLoadHDRImageStack", 58},
    {"SetLoadHDRFromStackList", 59},
    {"SetSaveServiceData", 60},
    {"SaveImageStackPNG", 61},
    {"SaveConfidenceImage", 62},
    {"SetPointCloudFormat", 63},
    {"SavePointCloud", 64},
    {"SaveCameraImage", 65},
    {"SetCameraImageDistortion", 66},
    {"SaveZMap", 67},
    {"SaveTIFF", 68},
    {"SetSdbDownloadCancel", 69},
    {"SetMaskImagePath", 70},
    {"SetMaskImageEnabled", 71},
    {"SetHardwareAcceleration", 72},
    {"SetBoundingBoxEnabled", 73},
    {"SetL2Enabled", 74},
    {"SetBandwidthLimitEnabled", 75},
    {"SetBandwidthLimit", 76},
    {"SetMultiExposureEnabled", 77},
    {"SetMultiExposureNumber", 78},
    {"SetFunctionLoggingEnabled", 89},
    {"SetFunctionLogFilename", 90},
    {"SetTemperatureLoggingEnabled", 91},
    {"SetGenPar", 92},
    {"AnalyzeFading", 93},
};

// Direct read names with their ids.
const NamedId kReadNames[] = {
    {"GetCalibrationId", 0},
    {"GetDatabaseId", 1},
    {"GetCalibrationMeasurementTime", 2},
    {"GetCalibrationCreationTime", 3},
    {"GetCalibrationGitHash", 4},
    {"GetCalibrationVersion", 5},
    {"GetCalibrationDatabaseCRC", 6},
    {"GetCameraType", 7},
    {"GetCameraSerialnumber", 8},
    {"GetCameraConnectionType", 9},
    {"GetCameraSDK", 10},
    {"GetOrderNumber", 131},
    {"GetProductVersion", 132},
    {"GetProducer", 133},
    {"GetDescription", 134},
    {"GetSerialNumber", 135},
    {"GetMacAddress", 136},
    {"GetRevision", 137},
    {"GetWorkingRangeZ", 138},
    {"GetMeasuringRangeX", 139},
    {"GetMeasuringRangeY", 140},
    {"GetMeasuringRangeZ", 141},
    {"GetPixelXmax", 142},
    {"GetPixelYmax", 143},
    {"GetHardwareVersion", 144},
    {"GetFirmwareVersion", 145},
    {"GetIpAddress", 146},
    {"GetGateway", 147},
    {"GetIpMask", 148},
    {"GetDHCP", 149},
    {"GetDataPort", 150},
    {"GetKexaPortClient", 151},
    {"GetKexaPortServer", 152},
    {"GetXmlDescriptor", 433},
    {"GetXmlDescriptorExpert", 434},
    {"GetIntrinsicCameraParameter", 435},
    {"GetCameraImageDistortion", 436},
    {"GetFunctionLogFilename", 439},
    {"GetFunctionLoggingEnabled", 440},
    {"GetPointCloudFormat", 467},
    {"GetSdbPath", 468},
    {"GetMaskImagePath", 469},
    {"GetConnectionStatus", 471},
    {"GetSdbLoaded", 472},
    {"GetTemperature", 473},
    {"GetSdbDownloadProgress", 475},
    {"GetStacksPerSecond", 476},
    {"GetGetCommands", 477},
    {"GetSetCommands", 478},
};

// A string's position is its offset within a mode's block of twelve ids, so reordering the list
// renumbers the commands. "Width" at position 5 makes "GetCameraMode2Width" 11 + 12 + 5 = 28. With
// fewer strings than kCameraModeFields the remaining entries would be null pointers, which
// AddModeFields must not append to a std::string.
const char* const kCameraModeFieldNames[kCameraModeFields] = {
    "Name",   "MaxExposureTime", "Framerate",   "Left", "Top",         "Width",
    "Height", "LastFrameDelay",  "Pixelformat", "ADC",  "Triggermode", "Help"};

// Positions are offsets here too, now in blocks of sixteen. "StackImages" at position 7 moves
// "LastFrameDelay" to 8, while the camera modes have it at 7, so the two lists are not
// interchangeable.
const char* const kStackModeFieldNames[kStackModeFields] = {
    "Name",           "MaxExposureTime", "Framerate", "Left",    "Top", "Width",       "Height",   "StackImages",
    "LastFrameDelay", "Pixelformat",     "Videomode", "SDKMode", "ADC", "Triggermode", "DLPCMode", "Help"};

// Property families: base id and the stems that share it.
const std::vector<std::pair<std::int32_t, std::vector<const char*>>> kReadFamilies = {
    {153, {"GetLEDPower"}},
    {160, {"GetExposureTime"}},
    {167, {"GetGain"}},
    {174, {"GetSDKFadingCompensation"}},
    {181, {"GetL2Enabled"}},
    {188, {"GetSDKConfidenceFilter"}},
    {195, {"GetSDKConfidenceFilterThreshold"}},
    {202, {"GetBoundingBoxEnabled"}},
    {209, {"GetMaskImageEnabled"}},
    {216, {"GetBandwidthLimitEnabled"}},
    {223, {"GetBandwidthLimit"}},
    {230, {"GetSDKResizeFactor", "GetStackFilter1"}},
    {237, {"GetSDKResizeFactorValue", "GetStackFilter1Filterproperty1"}},
    {244, {"GetSDKPhaseImagePrefilter", "GetStackFilter2"}},
    {251,
     {"GetSDKPhaseImagePrefilterKernelSize", "GetSDKPhaseImagePrefilterKernelsize", "GetStackFilter2Filterproperty1"}},
    {258, {"GetSDKContrastComparisonFilter", "GetStackFilter3"}},
    {265, {"GetSDKContrastComparisonFilterMinPhase", "GetStackFilter3Filterproperty1"}},
    {272, {"GetSDKOutlierFilter", "GetPointcloudFilter1"}},
    {279, {"GetSDKOutlierFilterKernelSize", "GetSDKOutlierFilterKernelsize", "GetPointcloudFilter1Filterproperty1"}},
    {286, {"GetSDKOutlierFilterThreshold", "GetPointcloudFilter1Filterproperty2"}},
    {293, {"GetSDKOutlierFilterSubstitute", "GetPointcloudFilter1Filterproperty3"}},
    {300, {"GetSDKPMedianFilter", "GetPointcloudFilter2"}},
    {307, {"GetSDKPMedianFilterKernelSize", "GetSDKPMedianFilterKernelsize", "GetPointcloudFilter2Filterproperty1"}},
    {314, {"GetSDKMSAL2Filter", "GetPointcloudFilter3"}},
    {321, {"GetSDKMSAL2FilterKernelSize", "GetPointcloudFilter3Filterproperty1"}},
    {328, {"GetSDKMSAL2FilterIteration", "GetPointcloudFilter3Filterproperty2"}},
    {335, {"GetSDKMSAL2FilterReductionFactor", "GetPointcloudFilter3Filterproperty3"}},
    {342, {"GetSDKSORFilter", "GetPointcloudFilter4"}},
    {349, {"GetSDKSORFilterKernelSize", "GetPointcloudFilter4Filterproperty1"}},
    {356, {"GetSDKSORFilterSigma", "GetPointcloudFilter4Filterproperty2"}},
    {363, {"GetSDKSORFilterSmoothingEnabled", "GetPointcloudFilter4Filterproperty3"}},
    {370, {"GetSDKSORFilterSmoothingThreshold", "GetPointcloudFilter4Filterproperty4"}},
    {377, {"GetTriggerSoftware"}},
    {384, {"GetAcquisitionStart"}},
    {391, {"GetCameraMode"}},
    {398, {"GetStackAcquisitionMode"}},
    {405, {"GetRoi1OffsetX"}},
    {412, {"GetRoi1OffsetY"}},
    {419, {"GetRoi1Width"}},
    {426, {"GetRoi1Height"}},
    {442, {"GetMultiExposureEnabled"}},
    {455, {"GetMultiExposureNumber"}},
};

// The value is tied to the id layout: the write times take 79 to 83 and the gains 84 to 88, so a
// sixth entry would give "SetMultiExposureTime6" the id of "SetMultiExposureGain1".
constexpr int kNumberedCommands = 5; // SetMultiExposureTime1..5, GetMultiExposureGain1..5, ...

// name + k for k = 1 to 5, ids first to first + 4.
template <class Id> void AddNumbered(std::map<std::string, Id>& names, const std::string& name, std::int32_t first)
{
    // Names count from 1 but offsets from 0: with first = 79, k = 2 stores "SetMultiExposureTime3"
    // as 81.
    for (int k = 0; k < kNumberedCommands; ++k)
        names[name + std::to_string(k + 1)] = static_cast<Id>(first + k);
}

// prefix + k + field for the modes k = 1 to modes, ids first + fieldCount * (k - 1) + field.
void AddModeFields(std::map<std::string, GetCmds>& names, const std::string& prefix, std::int32_t first, int modes,
                   const char* const* fields, int fieldCount)
{
    // Both counters start at 0 and only the name gets mode + 1. For the stack modes, mode = 3 and
    // field = 15 give "GetStackAcquisitionMode4Help" the id 35 + 16 * 3 + 15 = 98.
    for (int mode = 0; mode < modes; ++mode)
        for (int field = 0; field < fieldCount; ++field)
            names[prefix + std::to_string(mode + 1) + fields[field]] =
                static_cast<GetCmds>(first + fieldCount * mode + field);
}

std::map<std::string, SetCmds> BuildWriteNames()
{
    std::map<std::string, SetCmds> names;
    for (const NamedId& entry : kWriteNames)
        names[entry.name] = static_cast<SetCmds>(entry.id);
    // Only the first id of each run has an enumerator. AddNumbered casts the other four, which is
    // valid because the enum's underlying type is fixed as std::int32_t.
    AddNumbered(names, "SetMultiExposureTime", static_cast<std::int32_t>(SetCmds::SetMultiExposureTime1));
    AddNumbered(names, "SetMultiExposureGain", static_cast<std::int32_t>(SetCmds::SetMultiExposureGain1));
    return names;
}

std::map<std::string, GetCmds> BuildReadNames()
{
    std::map<std::string, GetCmds> names;
    for (const NamedId& entry : kReadNames)
        names[entry.name] = static_cast<GetCmds>(entry.id);
    AddModeFields(names, "GetCameraMode", static_cast<std::int32_t>(GetCmds::GetCameraMode1Name), 2,
                  kCameraModeFieldNames, kCameraModeFields);
    AddModeFields(names, "GetStackAcquisitionMode", static_cast<std::int32_t>(GetCmds::GetStackAcquisitionMode1),
                  kStackModeFamilies, kStackModeFieldNames, kStackModeFields);
    // The read gains come before the read times, 449 to 453 and 462 to 466, the reverse of the
    // write ids, so each run needs its own start.
    AddNumbered(names, "GetMultiExposureGain", static_cast<std::int32_t>(GetCmds::GetMultiExposureGain1));
    AddNumbered(names, "GetMultiExposureTime", static_cast<std::int32_t>(GetCmds::GetMultiExposureTime1));
    // The stems of a family get the same seven ids: "GetSDKResizeFactor" and "GetStackFilter1"
    // share base 230, so "GetSDKResizeFactorMax" and "GetStackFilter1Max" both give 234.
    for (const auto& family : kReadFamilies)
        for (const char* stem : family.second)
            AddReadFamily(names, stem, static_cast<GetCmds>(family.first));
    return names;
}

} // namespace

// Adds to the map it is given and overwrites names already in it. The base must be the family's
// first id, which belongs to the "Command" field and not to the bare stem.
void AddReadFamily(std::map<std::string, GetCmds>& names, const std::string& stem, GetCmds base)
{
    const auto field = [base](FamilyField f) {
        return static_cast<GetCmds>(static_cast<std::int32_t>(base) + static_cast<std::int32_t>(f));
    };
    names[stem + "Command"] = field(FamilyField::Command);
    names[stem + "DisplayName"] = field(FamilyField::DisplayName);
    // The bare stem reads the current value, so "GetGain" gives 167 + 2 = 169, the same as
    // "GetGainCurrent", and not the base id.
    names[stem] = field(FamilyField::Current);
    names[stem + "Current"] = field(FamilyField::Current);
    names[stem + "Min"] = field(FamilyField::Min);
    names[stem + "Max"] = field(FamilyField::Max);
    names[stem + "Default"] = field(FamilyField::Default);
    names[stem + "Help"] = field(FamilyField::Help);
}

const std::map<std::string, SetCmds>& WriteCommandNames()
{
    // A function-local static is initialised once even when several threads make the first call,
    // and it lasts until the program ends, so callers may keep the reference, as DeviceInterface
    // does.
    static const std::map<std::string, SetCmds> names = BuildWriteNames();
    return names;
}

const std::map<std::string, GetCmds>& ReadCommandNames()
{
    // kReadFamilies is a vector filled at run time during static initialisation. A first call from
    // another file's static initialiser could find it still empty, and the map would then lack the
    // families for good.
    static const std::map<std::string, GetCmds> names = BuildReadNames();
    return names;
}
