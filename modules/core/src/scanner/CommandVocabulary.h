#pragma once

#include <cstdint>
#include <map>
#include <string>

// Ids of the scanner's write commands. Each enumerator carries the first of its names; the other
// names of an id are aliases (see WriteCommandNames). 10 and 45 have no name.
enum class SetCmds : std::int32_t {
    SetLoadSdb = 5,
    SetLoadSdbExpert = 6,
    SetLoadSdbFromSensor = 7,
    SetSdbPath = 8,
    SetSettingsDefault = 9,
    Unnamed10 = 10,
    SetSaveSettings = 11,
    SetLoadSettings = 12,
    SetSaveAcquisitionState = 13,
    SetLoadAcquisitionState = 14,
    SetCameraHeartbeatTimeout = 15,
    SetCameraHeartbeatEnable = 16,
    SetLEDPower = 17,
    SetExposureTime = 18,
    SetGain = 19,
    SetAutoExposure = 20,
    SetSDKFadingCompensation = 21,
    SetSDKConfidenceFilter = 22,
    SetSDKConfidenceFilterThreshold = 23,
    SetSDKResizeFactor = 24,
    SetSDKResizeFactorValue = 25,
    SetSDKPhaseImagePrefilter = 26,
    SetSDKPhaseImagePrefilterKernelSize = 27,
    SetSDKContrastComparisonFilter = 28,
    SetSDKContrastComparisonFilterMinPhase = 29,
    SetSDKOutlierFilter = 30,
    SetSDKOutlierFilterKernelSize = 31,
    SetSDKOutlierFilterThreshold = 32,
    SetSDKOutlierFilterSubstitute = 33,
    SetSDKPMedianFilter = 34,
    SetSDKPMedianFilterKernelSize = 35,
    SetSDKMSAL2Filter = 36,
    SetSDKMSAL2FilterKernelSize = 37,
    SetSDKMSAL2FilterIteration = 38,
    SetSDKMSAL2FilterReductionFactor = 39,
    SetSDKSORFilter = 40,
    SetSDKSORFilterKernelSize = 41,
    SetSDKSORFilterSigma = 42,
    SetSDKSORFilterSmoothingEnabled = 43,
    SetSDKSORFilterSmoothingThreshold = 44,
    Unnamed45 = 45,
    SetTriggerSoftware = 46,
    SetAcquisitionStart = 47,
    SetAcquisitionStop = 48,
    SetCameraMode = 49,
    SetStackAcquisitionMode = 50,
    SetRoi1OffsetX = 51,
    SetRoi1OffsetY = 52,
    SetRoi1Width = 53,
    SetRoi1Height = 54,
    SetSaveImageStack = 55,
    SetLoadImageStack = 56,
    SetSaveHDRImageStack = 57,
    SetLoadHDRImageStack = 58,
    SetLoadHDRFromStackList = 59,
    SetSaveServiceData = 60,
    SaveImageStackPNG = 61,
    SaveConfidenceImage = 62,
    SetPointCloudFormat = 63,
    SavePointCloud = 64,
    SaveCameraImage = 65,
    SetCameraImageDistortion = 66,
    SaveZMap = 67,
    SaveTIFF = 68,
    SetSdbDownloadCancel = 69,
    SetMaskImagePath = 70,
    SetMaskImageEnabled = 71,
    SetHardwareAcceleration = 72,
    SetBoundingBoxEnabled = 73,
    SetL2Enabled = 74,
    SetBandwidthLimitEnabled = 75,
    SetBandwidthLimit = 76,
    SetMultiExposureEnabled = 77,
    SetMultiExposureNumber = 78,
    SetMultiExposureTime1 = 79, // to SetMultiExposureTime5 = 83
    SetMultiExposureGain1 = 84, // to SetMultiExposureGain5 = 88
    SetFunctionLoggingEnabled = 89,
    SetFunctionLogFilename = 90,
    SetTemperatureLoggingEnabled = 91,
    SetGenPar = 92,
    AnalyzeFading = 93,
};

// Ids of the scanner's read commands, 0 to 478. The named enumerators are the first id of each
// group; the ids in between follow from the group's layout (see ReadCommandNames).
enum class GetCmds : std::int32_t {
    GetCalibrationId = 0,          // 0 to 10: calibration record and camera
    GetCameraMode1Name = 11,       // 11 to 34: two camera modes of twelve fields
    GetStackAcquisitionMode1 = 35, // 35 to 98: four stack acquisition modes of sixteen fields
    GetOrderNumber = 131,          // 131 to 143: sensor identity
    GetHardwareVersion = 144,
    GetFirmwareVersion = 145,
    GetIpAddress = 146,       // 146 to 152: network
    GetLEDPowerCommand = 153, // first property family
    GetXmlDescriptor = 433,
    GetXmlDescriptorExpert = 434,
    GetIntrinsicCameraParameter = 435,
    GetCameraImageDistortion = 436,
    GetFunctionLogFilename = 439,
    GetFunctionLoggingEnabled = 440,
    GetMultiExposureGain1 = 449, // to GetMultiExposureGain5 = 453
    GetMultiExposureTime1 = 462, // to GetMultiExposureTime5 = 466
    GetPointCloudFormat = 467,
    GetSdbPath = 468,
    GetMaskImagePath = 469,
    GetConnectionStatus = 471,
    GetSdbLoaded = 472,
    GetTemperature = 473,
    GetSdbDownloadProgress = 475,
    GetStacksPerSecond = 476,
    GetGetCommands = 477,
    GetSetCommands = 478,
};

// The field a read of a property family answers, by the read's position in its family.
enum class FamilyField : std::int32_t { Command = 0, DisplayName, Current, Min, Max, Default, Help };

constexpr std::int32_t kFamilySize = 7;
constexpr std::int32_t kCameraModeFields = 12;
constexpr std::int32_t kStackModeFields = 16;
constexpr std::int32_t kStackModeFamilies = 4;

// Name -> id of every write command (94 names). Names are matched byte for byte.
const std::map<std::string, SetCmds>& WriteCommandNames();
// Name -> id of every read command the scanner answers (675 names); "GetVersion", "ListDevices"
// and "GetCameraSerialList" are answered by the C API and are not in it.
const std::map<std::string, GetCmds>& ReadCommandNames();

// The eight names of one property family: stem + "Command", "DisplayName", the stem alone and
// stem + "Current", "Min", "Max", "Default", "Help" for the seven ids from base on.
void AddReadFamily(std::map<std::string, GetCmds>& names, const std::string& stem, GetCmds base);
