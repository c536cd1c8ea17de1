#ifndef MIRELTA3D_H
#define MIRELTA3D_H

/* The scanner C API: connect a sensor by address (or "OfflineMode"), read and write its settings
 * with text commands, and fetch point clouds, camera images and image stacks into caller buffers.
 * Results are 0 on success and negative codes otherwise; no call lets an exception out. */

#include "qor/Export.h"

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#else
#include <stdbool.h>
#endif

/* The caller's buffers of Mirelta3D_GetPointCloud: three doubles (x, y, z) per point, one
 * intensity and one confidence per point. */
typedef struct PointCloudBuffers {
    double* xyz;
    unsigned short* intensity;
    float* confidence;
} PointCloudBuffers;

QOR_API int Mirelta3D_GetDllVersion(char* buffer, int size);
/* A handle, or NULL on every failure; timeout: milliseconds for the board check (0: 500). */
QOR_API void* Mirelta3D_Connect(const char* ip, const char* port, int timeout);
QOR_API int Mirelta3D_Disconnect(void* handle);
QOR_API int Mirelta3D_ReadData(void* handle, const char* command, char* buffer, int size);
QOR_API int Mirelta3D_WriteData(void* handle, const char* command);
QOR_API int Mirelta3D_WriteBuffer(void* handle, unsigned char* data, unsigned int length, bool waitForReply, int value);
/* buffers: a PointCloudBuffers record; timeout in milliseconds, 0 for none. mode: NULL or "XYZI"
 * for coordinates and intensities; any other text, the empty one included, adds confidences. */
QOR_API int Mirelta3D_GetPointCloud(void* handle, void* buffers, int size, const char* mode, int timeout);
QOR_API int Mirelta3D_GetCameraImage(void* handle, void* buffer, int size, const char* mode, int timeout);
/* imageCount (28 or 42) frames of width x height unsigned 16-bit values each, grabbed with a
 * grabber of the call's own: -4 offline (no camera), -30 while the scanner's acquisition runs. */
QOR_API int Mirelta3D_GetImageStack(void* handle, unsigned char* buffer, unsigned int imageCount);
QOR_API int Mirelta3D_GetSensorStatus(void* handle, int* status);
/* progress may be NULL. The board erases its flash before it takes the file, so only a file that
 * loads as a sensor database (its stored checksum matching) of the connected sensor's serial number
 * is sent: -105 when it cannot be opened, -106 otherwise, with nothing sent. */
QOR_API int Mirelta3D_UploadDatabase(void* handle, const char* path, void (*progress)(unsigned short percent));

#ifdef __cplusplus
}

/* The text split at every '='. */
QOR_API std::vector<std::string> getMultiString(const std::string& text);
#endif

#endif
