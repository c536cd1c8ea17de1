#ifndef MIRELTA3D_H
#define MIRELTA3D_H

/* The scanner C API: connect a sensor by address (or "OfflineMode"), read and write its settings
 * with text commands, and fetch point clouds, camera images and image stacks into caller buffers.
 * No call lets an exception out. Any number of scanners can be connected at once; calls on one
 * handle may come from any thread.
 *
 * Result codes. 0 is success; every other result is one of these codes, with one meaning across
 * all functions and commands (the command reference scanner-commands.md, installed in
 * share/doc/Mirelta3D, says which command answers which):
 *      0  success
 *     -2  the handle is not the scanner's own device; Mirelta3D_WriteBuffer in offline mode
 *     -3  a null handle or one that is not (or no longer) connected
 *     -4  the scanner is neither connected nor offline: the sensor was lost, or an exchange with
 *         it failed and took the scanner out of service (disconnect and connect again); no camera
 *         ("GetCameraSerialList"; Mirelta3D_GetImageStack, also on an offline handle); a null
 *         handle for Mirelta3D_GetImageStack
 *     -5  the sensor is overheated
 *     -6  Mirelta3D_GetPointCloud or Mirelta3D_GetCameraImage took longer than its time-out; no
 *         camera frame within 2000 ms
 *    -10  an unknown command (offline), a command not available in this state, or a command the
 *         sensor's board refused
 *    -11  a required pointer argument is null; a file to load is not a regular file, cannot be
 *         opened or is too large; a file to save cannot be created
 *    -12  a value that is not a number (digits and '.' only) or lies outside the setting's range
 *    -13  the caller's buffer is too small
 *    -30  acquisition already running
 *    -31  acquisition not running
 *    -32  the output is not available in the current camera mode ("SetCameraMode": 0 for camera
 *         images, 1 for point clouds)
 *   -100  the stack queue is full (5 stacks): fetch a point cloud first
 *   -101  a grab delivered no image stack; a save that has no stack to save
 *   -102  no image stack to process, or a stack with the wrong number of frames
 *   -105  no sensor database loaded, or its file cannot be opened
 *   -106  the sensor database file is damaged or its checksum does not match
 *   -120  an image count other than 28 or 42 (Mirelta3D_GetImageStack)
 *  -1000  an error inside the library ended the operation; also a save that failed part way (the
 *         partial file is removed), a save of a point cloud or camera image before there is one
 *         ("SaveConfidenceImage" included), an automatic exposure that finds no usable image
 *
 * Sensor database files ("SetLoadSdb=PATH" and its forms). The file's structure and the sizes of
 * its blocks are always checked. Online, its binary part is also compared with the checksum the
 * sensor's board reports, where the board reports one; a sensor that reports none, and every load
 * in offline mode, has no checksum to compare with. The settings text at the start of the file
 * lies before the checksummed region and is never covered by it. "SetLoadSdbExpert" switches the
 * checksum test off. */

#include "qor/Export.h"

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#else
#include <stdbool.h>
#endif

/* The caller's buffers of Mirelta3D_GetPointCloud, one entry per point in the cloud's row order
 * (index = row * width + column):
 *   xyz         required; three doubles x, y, z per point (24 bytes), in millimetres; a point
 *               without a measurement is (0, 0, -1)
 *   intensity   may be NULL; one unsigned 16-bit texture value per point (2 bytes)
 *   confidence  may be NULL; one float per point (4 bytes), written in confidence mode only */
typedef struct PointCloudBuffers {
    double* xyz;
    unsigned short* intensity;
    float* confidence;
} PointCloudBuffers;

/* Copies the version text ("1.5.0") with its terminating zero; -13 when size is below 6, -11 for
 * a null buffer. */
QOR_API int Mirelta3D_GetDllVersion(char* buffer, int size);

/* ip: the sensor board's address, or "OfflineMode" (or "0.0.0.0") for a scanner without a sensor;
 * port: the board's command port as text; timeout: milliseconds for the board check (0: 500).
 * Takes the first camera not yet connected whose board answers at ip:port (a FlyCapture-type
 * sensor, whose board sits behind its camera, passes without a check) and loads the sensor
 * database file named after the sensor from the database folder when there is one (the connect
 * succeeds without it; status 2 tells). Returns the handle, or NULL on every failure. */
QOR_API void* Mirelta3D_Connect(const char* ip, const char* port, int timeout);

/* Disconnects and forgets the handle; the last disconnect also ends the library's kernel. */
QOR_API int Mirelta3D_Disconnect(void* handle);

/* Answers one read command (a name such as "GetExposureTime"; scanner-commands.md lists them)
 * as a text with its terminating zero in buffer; -13 (nothing copied) when it does not fit in size
 * bytes. Online, a name the scanner does not know goes to the board as a query. */
QOR_API int Mirelta3D_ReadData(void* handle, const char* command, char* buffer, int size);

/* Runs write commands: "name=value" or a bare name, several separated by '\r'; the result is that
 * of the last command. */
QOR_API int Mirelta3D_WriteData(void* handle, const char* command);

/* Sends length bytes of data to the sensor's network board exactly as given (nothing appended).
 * waitForReply: read the board's one answer line, which must be "OK"; value: passed on to the
 * board link unchanged and unused by both link kinds. Returns the number of bytes written; -10
 * when nothing was written or the awaited reply was not "OK" (a FlyCapture-type board takes no
 * raw buffers); -2 offline; -4 not connected. */
QOR_API int Mirelta3D_WriteBuffer(void* handle, unsigned char* data, unsigned int length, bool waitForReply, int value);

/* Computes a point cloud from an image stack and copies it into the caller's buffers.
 * buffers: a PointCloudBuffers record. size: the total number of bytes the given buffers hold
 * together, compared with what the call is about to write (-13, nothing copied, when it is less);
 * the library cannot check the buffers one by one.
 * mode: NULL or "XYZI" for normal mode (xyz and intensity); any other text, the empty text
 * included, for confidence mode (xyz, intensity and confidence, the confidences computed).
 * timeout: milliseconds, 0 for none; a negative time-out always answers -6.
 * The stack: online the oldest of the queue ("SetTriggerSoftware"), which is consumed even when the
 * call then fails; with multi-exposure the merged stack; offline the last stack loaded; -102 when
 * there is none.
 * Requires stack mode ("SetCameraMode=1", else -32) and a loaded sensor database (else -105).
 * Size of the cloud: one point per camera pixel, width "GetPixelXmax" and height "GetPixelYmax"
 * (the camera's size), each divided (integer division) by "GetSDKResizeFactorValue"; buffers sized
 * for the camera hold every cloud, and the points beyond a smaller cloud are left as they were.
 * The first call after connect, and the first after "SetSDKResizeFactorValue", first fills the
 * buffers with invalid points over "GetRoi1Width" x "GetRoi1Height" where they fit. Bytes per point:
 * 24 for xyz, plus 2 with intensity, plus 4 with confidence (confidence mode only). */
QOR_API int Mirelta3D_GetPointCloud(void* handle, void* buffers, int size, const char* mode, int timeout);

/* Copies the next camera frame into buffer: 8 bits per pixel, the frame's width x height bytes
 * (at most the camera's size, "GetPixelXmax" x "GetPixelYmax"), rows top first without padding;
 * -13 when size is smaller. With "SetCameraImageDistortion=undistorted" the lens distortion is
 * removed (that needs a loaded sensor database). Waits up to 2000 ms for a frame (-6); each frame
 * is delivered once. Offline the frames of the last stack loaded come in turn. Requires
 * camera-image mode ("SetCameraMode=0", else -32) and a started acquisition. mode is not used;
 * timeout as for Mirelta3D_GetPointCloud. */
QOR_API int Mirelta3D_GetCameraImage(void* handle, void* buffer, int size, const char* mode, int timeout);

/* Grabs one raw image stack of imageCount frames (28, or 42 for a calibration stack; else -120)
 * from the scanner's camera with a grabber of its own and copies them into buffer: frame after
 * frame, width x height unsigned 16-bit values each (the camera's frame size, 12-bit values 0 to
 * 4095). The buffer has no size argument: it must hold imageCount x width x height x 2 bytes.
 * -4 offline or without a camera; -30 while the scanner's own acquisition runs (stop it first);
 * -102 when the stack has another number of frames. */
QOR_API int Mirelta3D_GetImageStack(void* handle, unsigned char* buffer, unsigned int imageCount);

/* Writes the status word: 1 connected, 2 sensor database loaded, 4 acquiring, 8 overheated,
 * 16 trigger running, 32 offline. */
QOR_API int Mirelta3D_GetSensorStatus(void* handle, int* status);

/* Writes a sensor database file into the sensor's flash, after checking that the file loads as a
 * sensor database (its stored checksum matching) of the connected sensor's serial number, since
 * the board erases its flash before it takes the file: -105 when the file cannot be opened, -106
 * otherwise, with nothing sent. progress (may be NULL) receives percentages; the call returns when
 * the upload has ended. */
QOR_API int Mirelta3D_UploadDatabase(void* handle, const char* path, void (*progress)(unsigned short percent));

#ifdef __cplusplus
}

/* The text split at every '='. */
QOR_API std::vector<std::string> getMultiString(const std::string& text);
#endif

#endif
