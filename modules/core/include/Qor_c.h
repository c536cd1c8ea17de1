#pragma once

/*
 * Object C API: the library's objects behind opaque handles.
 *
 * Every function answers an int: -1 on success, otherwise an error code. Codes 0 to 17 are the
 * library's error types; 101 a required pointer argument is null or the library returned no
 * object, 102 an unknown handle or one of the wrong kind, 103 a parameter record smaller than its
 * minimum size, 2 no device with that serial number or handle. GetLastErrorDesc gives the text of
 * the last failure. One call runs at a time in the whole process.
 *
 * Handles of objects handed out live until DestroyObject (or one of its aliases) or Terminate.
 *
 * The devices of this API are FlyCapture-type sensors, whose board sits behind the camera and
 * whose board link DeviceConnect opens itself. A Spinnaker-type sensor with a network board is
 * connected through the scanner C API (Mirelta3D_Connect) or, in the class interface, by the
 * device's board check (qor::IDevice::CheckBoardAddress) before its Connect; DeviceConnect alone
 * opens no network board link.
 */

#include <stdbool.h>
#include <stdint.h>

#include "qor/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filled by FrameGetParams; the size reported back is 32. */
typedef struct FrameParams {
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel; /* 8, 12 (two pixels in three bytes) or 16 */
    uint32_t dataSize;     /* bytes of pixel data */
    const void* data;      /* the frame's pixels, valid while the frame lives */
    uint16_t dynamicRangeMin;
    uint16_t dynamicRangeMax;
    uint32_t reserved; /* not written */
} FrameParams;

/* Filled by PointCloudGetParams; the size reported back is 16. */
typedef struct PointCloudParams {
    uint32_t width;
    uint32_t height;
    int64_t validPoints;
} PointCloudParams;

/* Filled by ImageStackGetParams: five fields (size 20), or six (size 24) when the caller's record
   holds at least 24 bytes; the sixth is always 0. */
typedef struct ImageStackParams {
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    uint32_t frames;
    uint32_t serial;
    uint32_t reserved;
} ImageStackParams;

/* A device's region of interest of the current stack acquisition mode, in camera pixels. */
typedef struct QorCamSettings {
    uint32_t offsetX;
    uint32_t offsetY;
    uint32_t width;
    uint32_t height;
    uint32_t reserved; /* always 0 */
} QorCamSettings;

/* Continuous grabber statistics, counted in windows of at least 200 ms since the start. */
typedef struct QorContinuousGrabberStatistics {
    uint64_t frames;
    double bytesPerRate;
    uint64_t bytes;
    double frameRate;
} QorContinuousGrabberStatistics;

/* Stack grabber statistics; the four bytes after stacksGrabbed are not written. */
typedef struct QorStackGrabberStatistics {
    double stacksPerSecond;
    uint32_t stacksGrabbed;
    uint32_t reserved;
} QorStackGrabberStatistics;

/* The smallest record sizes the parameter functions accept. */
QOR_API extern const int FrameParams_MIN_SIZE;
QOR_API extern const int PointCloudParams_MIN_SIZE;
QOR_API extern const int ImageStackParams_MIN_SIZE;

/* The text of the last failure, owned by the library, valid until the next failing call. */
QOR_API void GetLastErrorDesc(const char** text);

/* Drops the handle; the object dies when nothing else holds it. The aliases are the same function. */
QOR_API int DestroyObject(void* handle);
QOR_API int DestroyFrameListener(void* handle);
QOR_API int PointCloudDestroy(void* handle);
QOR_API int FrameDestroy(void* handle);
QOR_API int PointCloudProcessorDestroy(void* handle);
QOR_API int ImageStackDestroy(void* handle);
QOR_API int SingleFrameGrabberDestroy(void* handle);
QOR_API int ContinuousFrameGrabberDestroy(void* handle);
QOR_API int ImageStackGrabberDestroy(void* handle);
QOR_API int SettingsDestroy(void* handle);

/* Drops every handle and shuts the kernel down; the next create function starts a new one. */
QOR_API int Terminate(void);

/* Create functions: the new object's handle goes to *out. */
QOR_API int CreateImageStack(void** out);
QOR_API int CreatePointCloud(void** out);
QOR_API int CreateSensorSettings(void** out);
QOR_API int CreatePointCloudProcessor(void** out);
QOR_API int CreateFrame(void** out);

/* Frames. */
QOR_API int FrameGetParams(void* frame, FrameParams* params, unsigned* size);
QOR_API int FrameSetDataBuffer(void* frame, const void* data, unsigned size);
QOR_API int FrameGetDataBufferCopy(void* frame, void* buffer);
QOR_API int FrameSave(void* frame, const char* path);
QOR_API int FrameLoad(void* frame, const char* path);
QOR_API int FrameNormalize(void* frame);
QOR_API int FrameClone(void* frame, void** out);
QOR_API int FrameGet8Bit(void* frame, void** out);
QOR_API int FrameSubtract(void* frame, void* other, void** out);

/* Image stacks. */
QOR_API int ImageStackGetParams(void* stack, ImageStackParams* params, unsigned* size);
QOR_API int ImageStackLoad(void* stack, const char* path);
QOR_API int ImageStackSave(void* stack, const char* path);
QOR_API int ImageStackFrame(void* stack, unsigned index, void** out);
QOR_API int ImageStackClone(void* stack, void** out);

/* Point clouds; format is a point-cloud file format 0 to 8 (PCM, TIF, ASC, ASC with intensity,
   ASC of valid points, the same with intensity, RAW, BIN, SD2). */
QOR_API int PointCloudGetParams(void* cloud, PointCloudParams* params, unsigned* size);
QOR_API int PointCloudGetPoint(void* cloud, long long index, double* xyz);
QOR_API int PointCloudLoad(void* cloud, const char* path, int format);
QOR_API int PointCloudSave(void* cloud, const char* path, int format);
/* width x height points of four floats (x, y, z, w) in row order. */
QOR_API int PointCloudGetDataBufferCopy(void* cloud, void* buffer);
/* rotation: nine floats, row after row; translation: three floats. */
QOR_API int PointCloudAffineTransform(void* cloud, const float* rotation, const float* translation);
QOR_API int PointCloudGetTexture(void* cloud, void** out);
QOR_API int PointCloudGetXMap(void* cloud, void** out);
QOR_API int PointCloudGetYMap(void* cloud, void** out);
QOR_API int PointCloudGetZMap(void* cloud, void** out);

/* Point-cloud processors. */
QOR_API int PointCloudProcessorProcess(void* processor, void* stack, void* settings, void** out);
QOR_API int PointCloudProcessorProcessWithMask(void* processor, void* stack, void* settings, void* mask, void** out);
QOR_API int PointCloudProcessorGetGCImage(void* processor, void** out);
QOR_API int PointCloudProcessorGetMaskImage(void* processor, void** out);
QOR_API int PointCloudProcessorGetPhaseImage(void* processor, void** out);

/* Settings. The value texts of the getters are allocated with malloc; the caller frees them. */
QOR_API int SettingsGet(void* settings, const char* path, char** value);
QOR_API int SettingsGetUserSetting(void* settings, const char* path, const char* name, char** value);
QOR_API int SettingsSet(void* settings, const char* path, const char* value);
QOR_API int SettingsSetDefaults(void* settings);
/* Loads "SensorSettings.xml". */
QOR_API int SettingsLoad(void* settings);
QOR_API int SettingsLoadPath(void* settings, const char* path);
QOR_API int SettingsSave(void* settings, const char* path);
QOR_API int SettingsCopy(void* settings, void** out);
/* The settings' own sensor database, the same handle every time. */
QOR_API int SettingsSensorDatabase(void* settings, void** out);

/* Sensor database. The loads answer -1 only when the database loaded; otherwise -105 (cannot
   open) or -106 (cannot read, or the checksum does not match), with the text as last error. */
QOR_API int SensorDBLoad(void* database);
QOR_API int SensorDBLoadPath(void* database, const char* path);
/* Six doubles: min x, max x, min y, max y, min z, max z; a "volume.xml" in the working
   directory replaces them. */
QOR_API int SensorDBGetMeasuringRange(void* database, double* range);

/* Grabbers. Device arguments are device handles. */
QOR_API int CreateContinuousFrameGrabber(void** out);
QOR_API int CreateImageStackGrabber(void** out);
/* 46-image calibration stacks when fortySix is true, 42-image ones otherwise. */
QOR_API int CreateCalibrationStackGrabber(void** out, bool fortySix);
QOR_API int CreateSingleFrameGrabber(void** out);

QOR_API int SingleFrameGrabberCaptureDevice(void* grabber, void* device);
QOR_API int SingleFrameGrabberStart(void* grabber);
QOR_API int SingleFrameGrabberStop(void* grabber);
QOR_API int SingleFrameGrabberGrab(void* grabber, void** out);

QOR_API int ContinuousFrameGrabberCaptureDevice(void* grabber, void* device);
QOR_API int ContinuousFrameGrabberGrabbing(void* grabber, bool* grabbing);
/* The listener stays alive while the grabber holds it; destroying it takes it off the grabber. */
QOR_API int ContinuousFrameGrabberSetFrameListener(void* grabber, void* listener);
QOR_API int ContinuousFrameGrabberStart(void* grabber);
/* Waits for a running frame callback; from inside a frame callback it answers 3. */
QOR_API int ContinuousFrameGrabberStop(void* grabber);
QOR_API int ContinuousFrameGrabberGetStatistics(void* grabber, QorContinuousGrabberStatistics* statistics);

QOR_API int ImageStackGrabberCaptureDevice(void* grabber, void* device);
QOR_API int ImageStackGrabberStart(void* grabber);
QOR_API int ImageStackGrabberStop(void* grabber);
/* 101 when no stack came: not started, stopped, or 10 s without a frame. */
QOR_API int ImageStackGrabberGrab(void* grabber, void** out);
QOR_API int ImageStackGrabberGetGrabbingStatistics(void* grabber, QorStackGrabberStatistics* statistics);

/* A frame listener calling callback with a frame handle valid during the call, on the camera's
   thread. Frames arriving while another call of this API runs are dropped. */
QOR_API int CreateFrameListener(void** listener, void (*callback)(void* frame));

/* Devices. GetDeviceList enumerates the cameras and gives the library's array of device handles
   (valid until the next enumeration or Terminate); device handles are never destroyed. */
QOR_API int GetDeviceList(void*** ids, unsigned* count);
QOR_API int GetDevice(unsigned serial, void** device);
/* The board's user ("XML") or factory ("XMLexpert") settings text: its length, or -4 for another
   key or a buffer that cannot hold the text and its terminating zero. */
QOR_API int GetInfo(void* device, char* buffer, int size, const char* key);
QOR_API int DeviceConnect(void* device);
QOR_API int DeviceDisconnect(void* device);
QOR_API int DeviceConnected(void* device, bool* connected);
QOR_API int DeviceSerial(void* device, unsigned* serial);
QOR_API int DeviceWriteCameraSettings(void* device);
QOR_API int DeviceMaxExposureTime(void* device, double* milliseconds);
QOR_API int DeviceMinExposureTime(void* device, double* milliseconds);
QOR_API int DeviceGetCamSettings(void* device, QorCamSettings* region);
/* Binds the settings object to the device. */
QOR_API int DeviceSetSettings(void* device, void* settings);
/* The bound settings object, or a new default one when none is bound. */
QOR_API int DeviceGetSettings(void* device, void** out);

#ifdef __cplusplus
}
#endif
