/*
 * Pins down the command names of the scanner and the numeric id behind each one, for writing and
 * for reading. Hand-written tables hold the expected pairs, and the tests look each name up in the
 * library's maps, then compare sizes and id sets so that extra entries are noticed as well. Most
 * read names are not listed singly: a family has a base id, and a suffix adds an offset from 0 to
 * 6. A change to the vocabulary therefore has to be matched here in the tables and in the totals.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scanner/CommandVocabulary.h"

namespace {

// Looks a write name up exactly as given. Expected ids are all zero or more, so -1 can stand for
// an unknown name without clashing with a real one.
int WriteId(const std::string& name)
{
    const auto& names = WriteCommandNames();
    const auto found = names.find(name);
    return found == names.end() ? -1 : static_cast<int>(found->second);
}

// The same lookup for read names. It searches only the read map, so a write name gives -1 here
// unless it is also a read name.
int ReadId(const std::string& name)
{
    const auto& names = ReadCommandNames();
    const auto found = names.find(name);
    return found == names.end() ? -1 : static_cast<int>(found->second);
}

// Every write name with its id, aliases included.
const std::vector<std::pair<const char*, int>> kWriteTable = {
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
    {"SetMultiExposureTime1", 79},
    {"SetMultiExposureTime2", 80},
    {"SetMultiExposureTime3", 81},
    {"SetMultiExposureTime4", 82},
    {"SetMultiExposureTime5", 83},
    {"SetMultiExposureGain1", 84},
    {"SetMultiExposureGain2", 85},
    {"SetMultiExposureGain3", 86},
    {"SetMultiExposureGain4", 87},
    {"SetMultiExposureGain5", 88},
    {"SetFunctionLoggingEnabled", 89},
    {"SetFunctionLogFilename", 90},
    {"SetTemperatureLoggingEnabled", 91},
    {"SetGenPar", 92},
    {"AnalyzeFading", 93},
};

// Every direct read name with its id (the names outside the property families).
const std::vector<std::pair<const char*, int>> kDirectReadTable = {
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
    {"GetMultiExposureGain1", 449},
    {"GetMultiExposureGain2", 450},
    {"GetMultiExposureGain3", 451},
    {"GetMultiExposureGain4", 452},
    {"GetMultiExposureGain5", 453},
    {"GetMultiExposureTime1", 462},
    {"GetMultiExposureTime2", 463},
    {"GetMultiExposureTime3", 464},
    {"GetMultiExposureTime4", 465},
    {"GetMultiExposureTime5", 466},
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
    // camera and stack-mode fields, first and last of each mode and the examples
    {"GetCameraMode1Name", 11},
    {"GetCameraMode1Help", 22},
    {"GetCameraMode2Name", 23},
    {"GetCameraMode2Top", 27},
    {"GetCameraMode2Help", 34},
    {"GetStackAcquisitionMode1Name", 35},
    {"GetStackAcquisitionMode1StackImages", 42},
    {"GetStackAcquisitionMode1Help", 50},
    {"GetStackAcquisitionMode2Name", 51},
    {"GetStackAcquisitionMode3Videomode", 77},
    {"GetStackAcquisitionMode4DLPCMode", 97},
    {"GetStackAcquisitionMode4Help", 98},
};

// Property families: base and every stem that reads it.
const std::vector<std::pair<int, std::vector<const char*>>> kFamilyTable = {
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

TEST(CommandVocabularyTest, EveryWriteNameReachesItsId)
{
    // Proves that each listed name is present with the right id. Names the library has beyond the
    // list pass this loop unseen; the size check after it catches them.
    for (const auto& entry : kWriteTable)
        EXPECT_EQ(WriteId(entry.first), entry.second) << entry.first;
    // Each listed name was found above and the list has no duplicates, so equal sizes mean that
    // the map holds these names and no others.
    EXPECT_EQ(WriteCommandNames().size(), kWriteTable.size());
    // A fixed total catches an entry removed from both the library and the table, which the
    // previous check would accept. A new write name, alias or not, raises it by one.
    EXPECT_EQ(WriteCommandNames().size(), 94u);
    // The set folds aliases together, leaving one entry for each id.
    std::set<int> ids;
    for (const auto& entry : WriteCommandNames())
        ids.insert(static_cast<int>(entry.second));
    // Seven names are second spellings: three with SensorDatabase in place of Sdb and four ending
    // in Kernelsize. 94 - 7 = 87 distinct ids. A new alias leaves this number alone, while a new
    // command raises it.
    EXPECT_EQ(ids.size(), 87u);
    // Ids run from 5 to 93 with two gaps, 10 and 45, which gives 89 - 2 = 87. The sum is zero only
    // if neither gap is used.
    EXPECT_EQ(ids.count(10) + ids.count(45), 0u);
}

TEST(CommandVocabularyTest, EveryDirectReadNameReachesItsId)
{
    // This loop shows only that the listed names exist. The table samples the camera-mode and
    // stack-mode fields by a few entries per mode; their remaining ids are covered by the check of
    // the whole id range further down.
    for (const auto& entry : kDirectReadTable)
        EXPECT_EQ(ReadId(entry.first), entry.second) << entry.first;
}

TEST(CommandVocabularyTest, EveryFamilyStemReadsItsSevenFields)
{
    // Eight suffixes share seven offsets, because the bare stem and Current both read offset 2,
    // the current value. With base 167, GetGain and GetGainCurrent give 169, GetGainMax gives 171
    // and GetGainHelp 173.
    const std::vector<std::pair<const char*, int>> suffixes = {{"Command", 0}, {"DisplayName", 1}, {"", 2},
                                                               {"Current", 2}, {"Min", 3},         {"Max", 4},
                                                               {"Default", 5}, {"Help", 6}};
    int names = 0;
    // All stems of a family share its base, so GetSDKResizeFactorMin and GetStackFilter1Min both
    // have to reach 230 + 3 = 233.
    for (const auto& family : kFamilyTable)
        for (const char* stem : family.second)
            for (const auto& suffix : suffixes) {
                EXPECT_EQ(ReadId(std::string(stem) + suffix.first), family.first + suffix.second)
                    << stem << suffix.first;
                ++names;
            }
    // Checks the expectation table itself, not the library: 66 stems with 8 suffixes make 528
    // names. It fails when a stem is added or lost here, a reminder to adjust the total of the
    // read map too.
    EXPECT_EQ(names, 66 * 8);
}

TEST(CommandVocabularyTest, ReadTableHoldsExactlyTheNamedIds)
{
    // 528 family names and 147 direct ones make 675. A new stem adds 8 and a new direct name adds
    // 1.
    EXPECT_EQ(ReadCommandNames().size(), 675u);
    std::set<int> ids;
    for (const auto& entry : ReadCommandNames())
        ids.insert(static_cast<int>(entry.second));
    // Ids from 0 to 478 are tested one by one, so a missing id is reported by its number. Together
    // with the total this is tight: the 147 direct ids need at least one name each and the
    // families use 528, so there is no room for a second direct spelling or an id above 478.
    for (int id = 0; id <= 478; ++id) {
        // These gaps are 32 ids from 99 to 130 and six single ones, 38 in all. That leaves 479 -
        // 38 = 441 ids: 42 families of 7, which is 294, and 147 direct ones. An id that receives a
        // name must be taken out of this condition.
        const bool unnamed =
            (id >= 99 && id <= 130) || id == 437 || id == 438 || id == 441 || id == 454 || id == 470 || id == 474;
        EXPECT_EQ(ids.count(id), unnamed ? 0u : 1u) << id;
    }
}

TEST(CommandVocabularyTest, NamesMatchExactly)
{
    // The first entries show offsets at work: GetLEDPower has base 153, so the bare name gives
    // 155, Command 153 and Help 159. GetCameraMode belongs to a family with base 391 and gives
    // 393, although names such as GetCameraMode1Name are direct ones. The entries with -1 cover a
    // spelling that exists only for writing, a wrong first letter, a trailing blank and names
    // outside the read map.
    const std::vector<std::pair<std::string, int>> cases = {{"GetLEDPower", 155},
                                                            {"GetLEDPowerCurrent", 155},
                                                            {"GetLEDPowerCommand", 153},
                                                            {"GetLEDPowerHelp", 159},
                                                            {"GetBoundingBoxEnabled", 204},
                                                            {"GetMaskImageEnabled", 211},
                                                            {"GetMultiExposureEnabled", 444},
                                                            {"GetMultiExposureNumber", 457},
                                                            {"GetStackFilter1Max", 234},
                                                            {"GetSDKResizeFactorMax", 234},
                                                            {"GetCameraMode", 393},
                                                            {"GetSDKMSAL2FilterKernelsize", -1},
                                                            {"getLEDPower", -1},
                                                            {"GetLEDPower ", -1},
                                                            {"GetVersion", -1},
                                                            {"ListDevices", -1},
                                                            {"GetCameraSerialList", -1}};
    for (const auto& entry : cases)
        EXPECT_EQ(ReadId(entry.first), entry.second) << entry.first;
    // Case matters for writing too: SetGain is known, setgain is not.
    EXPECT_EQ(WriteId("setgain"), -1);
    // The lower-case ending is accepted for four filters only. The SOR filter has just the
    // KernelSize spelling, so this name must stay unknown.
    EXPECT_EQ(WriteId("SetSDKSORFilterKernelsize"), -1);
    // The equals sign separates name and value in a command text and is not part of the name, so
    // it has to be cut off before the lookup.
    EXPECT_EQ(WriteId("SetGain="), -1);
}

TEST(CommandVocabularyTest, TablesIterateInByteOrder)
{
    // Only the two ends of each map are compared. A bare stem sorts before its own longer forms,
    // which puts GetAcquisitionStart ahead of GetAcquisitionStartCommand. Reading from the back
    // needs an ordered container; a hash map has no rbegin.
    EXPECT_EQ(ReadCommandNames().begin()->first, "GetAcquisitionStart");
    EXPECT_EQ(ReadCommandNames().rbegin()->first, "GetXmlDescriptorExpert");
    EXPECT_EQ(WriteCommandNames().begin()->first, "AnalyzeFading");
    // SetTriggerSoftware comes last because no other name beginning with SetT sorts after it: Te
    // in SetTemperatureLoggingEnabled is smaller than Tr.
    EXPECT_EQ(WriteCommandNames().rbegin()->first, "SetTriggerSoftware");
}

} // namespace
