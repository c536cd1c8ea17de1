/* Drives settings, the sensor database, image stacks, frames, a processor, point clouds and a
   FlyCapture-type device with an image stack grabber through the object C API from C, to point
   clouds that match the rendered scene. */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Qor_c.h"
#include "SceneFixture.h"

/* Failed checks are counted instead of ending the run, so the later checks still report; main
   turns the count into the exit code. */
static int failures = 0;

/* The tested calls sit inside the condition, so the macro has to evaluate it exactly once and must
   not be compiled out the way assert can be. The error text is fetched right after the failure,
   before another call can replace it. The do-while makes the whole a single statement that is
   closed by a semicolon. */
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            const char* text = NULL;                                                                                   \
            GetLastErrorDesc(&text);                                                                                   \
            fprintf(stderr, "%s:%d: %s failed (last error: %s)\n", __FILE__, __LINE__, #condition, text ? text : "");  \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Gives settings with their sensor database loaded; the caller owns the handle. The database
   handle is neither returned nor destroyed here and lasts until Terminate. */
static void* LoadedSettings(const char* databasePath)
{
    static const char* const filters[] = {"Median", "PMedian", "FOutliers", "Mean", "SOR", "MSAL", "MSAL2"};
    void* settings = NULL;
    void* database = NULL;
    /* The longest path, "Processing/FOutliers:Enabled", takes 28 characters and the terminator,
       well within 64. */
    char path[64];
    size_t i;
    CHECK(CreateSensorSettings(&settings) == -1);
    /* The comparison with the truth measures the reconstruction itself: filters off. */
    for (i = 0; i < sizeof(filters) / sizeof(filters[0]); ++i) {
        snprintf(path, sizeof(path), "Processing/%s:Enabled", filters[i]);
        CHECK(SettingsSet(settings, path, "off") == -1);
    }
    CHECK(SettingsSensorDatabase(settings, &database) == -1);
    /* The failing load comes first on purpose of order: the same database object must still load a
       good file afterwards. */
    CHECK(SensorDBLoadPath(database, "no such file") == -105);
    CHECK(SensorDBLoadPath(database, databasePath) == -1);
    return settings;
}

/* Loads the recorded stack and checks its records on the way. The returned stack is still used
   after the frame taken from it has been destroyed. */
static void* LoadedStack(const SceneFiles* scene)
{
    void* stack = NULL;
    void* frame = NULL;
    ImageStackParams params;
    FrameParams frameParams;
    unsigned size = sizeof(params);
    CHECK(CreateImageStack(&stack) == -1);
    CHECK(ImageStackLoad(stack, scene->stack) == -1);
    CHECK(ImageStackGetParams(stack, &params, &size) == -1);
    CHECK(params.width == (uint32_t)scene->truth.width && params.height == (uint32_t)scene->truth.height);
    CHECK(params.frames == 16 && size == 24 && params.reserved == 0);
    CHECK(ImageStackFrame(stack, 0, &frame) == -1);
    /* Offers only the minimum size; the fields, the data pointer among them, are filled all the
       same and the full record size of 32 comes back. */
    size = (unsigned)FrameParams_MIN_SIZE;
    CHECK(FrameGetParams(frame, &frameParams, &size) == -1);
    CHECK(size == 32 && frameParams.width == params.width && frameParams.data != NULL);
    /* A frame handle is no stack. */
    size = sizeof(params);
    CHECK(ImageStackGetParams(frame, &params, &size) == 102);
    CHECK(FrameDestroy(frame) == -1);
    return stack;
}

/* Copies the cloud out and compares it with the truth: every valid point lies on the rendered
   surface of its pixel, most lit pixels are measured, and each point reads alike on its own. */
static void CompareWithTruth(void* cloud, const SceneTruth* truth)
{
    PointCloudParams params;
    unsigned size = sizeof(params);
    /* The cast widens the width first, so the product is computed in 64 bits. */
    const long long count = (long long)truth->width * truth->height;
    long long index, valid = 0, lit = 0;
    double largest = 0.0;
    float* points;
    int answer = PointCloudGetParams(cloud, &params, &size);
    CHECK(answer == -1);
    CHECK(params.width == (uint32_t)truth->width && params.height == (uint32_t)truth->height);
    /* The buffer below is sized from the truth, so a cloud of another size would be copied past
       its end or compared with the wrong pixels. */
    if (answer != -1 || (long long)params.width * params.height != count)
        return;
    /* The copy has four floats per pixel, of which the first three are x, y and z. For the 160 x
       128 scene that is 20480 points of 16 bytes, 327680 bytes in all. */
    points = malloc((size_t)count * 4 * sizeof(float));
    CHECK(points && PointCloudGetDataBufferCopy(cloud, points) == -1);
    for (index = 0; points && index < count; ++index) {
        const float* point = points + 4 * index;
        double xyz[3];
        int axis;
        lit += truth->lit[index];
        CHECK(PointCloudGetPoint(cloud, index, xyz) == -1);
        /* Exact comparison is right here: a float converts to double without loss, so both ways of
           reading must give the same number. Pixels without a measurement are compared as well. */
        CHECK(xyz[0] == point[0] && xyz[1] == point[1] && xyz[2] == point[2]);
        /* A z of exactly -1 marks a pixel that has no measured point. */
        if (point[2] == -1.0f)
            continue;
        ++valid;
        CHECK(truth->lit[index]);
        for (axis = 0; axis < 3; ++axis) {
            /* Keeps the largest deviation on any single axis, not the distance between the points. */
            if (fabs(point[axis] - truth->points[3 * index + axis]) > largest)
                largest = fabs(point[axis] - truth->points[3 * index + axis]);
        }
    }
    free(points);
    CHECK(valid == params.validPoints);
    /* With 10000 lit pixels more than 7500 must be measured. As the comparison is strict, it also
       fails when nothing is lit and nothing measured. */
    CHECK(valid > lit * 3 / 4);
    CHECK(largest < 0.05);
    printf("points %lld of %lld lit pixels, largest error %.4f mm\n", valid, lit, largest);
}

/* The simulated camera's device, as the device list and the lookup by serial give it. */
static void* CameraDevice(const SceneCamera* camera)
{
    void** ids = NULL;
    void* listed = NULL;
    void* device = NULL;
    unsigned count = 0, i, serial = 0;
    CHECK(GetDeviceList(&ids, &count) == -1);
    for (i = 0; i < count; ++i) {
        /* The handles in the list can be asked for their serial before any of them is connected. */
        CHECK(DeviceSerial(ids[i], &serial) == -1);
        if (serial == camera->serial)
            listed = ids[i];
    }
    CHECK(listed != NULL);
    CHECK(GetDevice(camera->serial, &device) == -1);
    /* Both ways to the device must lead to the same handle, not to two handles for one camera. */
    CHECK(device == listed);
    return device;
}

/* Connects the device with the settings and grabs one stack through an image stack grabber. */
static void* GrabbedStack(void* device, void* settings, const SceneCamera* camera)
{
    bool connected = false;
    void* grabber = NULL;
    void* stack = NULL;
    QorCamSettings region;
    QorStackGrabberStatistics statistics;
    ImageStackParams params;
    unsigned size = sizeof(params);
    /* The mode has to be in the settings before they are given to the device, because the region
       read back below follows from it. */
    CHECK(SettingsSet(settings, "StackAcquisition:Mode", camera->mode) == -1);
    CHECK(DeviceConnect(device) == -1);
    CHECK(DeviceConnected(device, &connected) == -1 && connected);
    CHECK(DeviceSetSettings(device, settings) == -1);
    CHECK(DeviceGetCamSettings(device, &region) == -1);
    CHECK(region.width == (uint32_t)camera->truth.width && region.height == (uint32_t)camera->truth.height);

    CHECK(CreateImageStackGrabber(&grabber) == -1);
    CHECK(ImageStackGrabberCaptureDevice(grabber, device) == -1);
    /* The device is assigned before the start, and the statistics are read while the grabber is
       still running; they must count the one stack grabbed. */
    CHECK(ImageStackGrabberStart(grabber) == -1);
    CHECK(ImageStackGrabberGrab(grabber, &stack) == -1);
    CHECK(ImageStackGrabberGetGrabbingStatistics(grabber, &statistics) == -1 && statistics.stacksGrabbed == 1);
    CHECK(ImageStackGrabberStop(grabber) == -1);
    CHECK(ImageStackGrabberDestroy(grabber) == -1);

    /* The grabber is already destroyed here, so the stack has to stand on its own. */
    CHECK(ImageStackGetParams(stack, &params, &size) == -1);
    CHECK(params.width == region.width && params.height == region.height && params.bitsPerPixel == 12);
    CHECK(params.frames == 16 && params.serial == camera->serial);
    return stack;
}

/* Settings and the database of the camera's sensor, the device, a grabbed stack, its cloud. */
static void ScanWithCamera(const SceneCamera* camera)
{
    void* settings = LoadedSettings(camera->database);
    void* device = CameraDevice(camera);
    void* stack = GrabbedStack(device, settings, camera);
    void* processor = NULL;
    void* cloud = NULL;
    CHECK(CreatePointCloudProcessor(&processor) == -1);
    CHECK(PointCloudProcessorProcess(processor, stack, settings, &cloud) == -1);
    CompareWithTruth(cloud, &camera->truth);
    CHECK(DeviceDisconnect(device) == -1);
    CHECK(PointCloudDestroy(cloud) == -1);
    CHECK(PointCloudProcessorDestroy(processor) == -1);
    CHECK(ImageStackDestroy(stack) == -1);
    CHECK(SettingsDestroy(settings) == -1);
}

int main(void)
{
    SceneFiles scene;
    SceneCamera camera;
    void* settings;
    void* stack;
    void* processor = NULL;
    void* cloud = NULL;
    void* texture = NULL;
    char* value = NULL;

    /* Both scenes must exist before the first check; without them there is nothing to compare
       with. */
    if (SceneFilesCreate(&scene) != 0 || SceneCameraCreate(&camera) != 0)
        return 1;
    CHECK(DestroyObject(NULL) == 101);

    settings = LoadedSettings(scene.database);
    CHECK(SettingsGet(settings, "Processing:ResizeFactor", &value) == -1);
    CHECK(value && strcmp(value, "1") == 0);
    free(value);
    stack = LoadedStack(&scene);

    CHECK(CreatePointCloudProcessor(&processor) == -1);
    CHECK(PointCloudProcessorProcess(processor, stack, settings, &cloud) == -1);
    CompareWithTruth(cloud, &scene.truth);
    CHECK(PointCloudGetTexture(cloud, &texture) == -1);
    CHECK(PointCloudDestroy(cloud) == -1);
    /* The first destroy removed the handle, so the second finds nothing and answers 102 instead of
       releasing the cloud twice. */
    CHECK(PointCloudDestroy(cloud) == 102);

    ScanWithCamera(&camera);

    /* Terminate twice, then a new kernel. */
    CHECK(Terminate() == -1);
    CHECK(Terminate() == -1);
    /* The stack was not destroyed before, so the 102 shows that Terminate dropped it. */
    CHECK(ImageStackDestroy(stack) == 102);
    CHECK(CreateImageStack(&stack) == -1);
    CHECK(Terminate() == -1);

    /* The camera leaves the bus only after the last Terminate, when no device handle refers to it
       any more. */
    SceneCameraDestroy(&camera);
    SceneFilesDestroy(&scene);
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    /* The count itself is not returned: many systems keep only the low eight bits of an exit code,
       and 256 failures would then read as success. */
    return failures ? 1 : 0;
}
