/* Drives settings, the sensor database, image stacks, frames, a processor and point clouds
   through the object C API from C, to a point cloud that matches the rendered scene. */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Qor_c.h"
#include "SceneFixture.h"

static int failures = 0;

#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            const char* text = NULL;                                                                                   \
            GetLastErrorDesc(&text);                                                                                   \
            fprintf(stderr, "%s:%d: %s failed (last error: %s)\n", __FILE__, __LINE__, #condition, text ? text : "");  \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

static void* LoadedSettings(const SceneFiles* scene)
{
    static const char* const filters[] = {"Median", "PMedian", "FOutliers", "Mean", "SOR", "MSAL", "MSAL2"};
    void* settings = NULL;
    void* database = NULL;
    char path[64];
    size_t i;
    CHECK(CreateSensorSettings(&settings) == -1);
    /* The comparison with the truth measures the reconstruction itself: filters off. */
    for (i = 0; i < sizeof(filters) / sizeof(filters[0]); ++i) {
        snprintf(path, sizeof(path), "Processing/%s:Enabled", filters[i]);
        CHECK(SettingsSet(settings, path, "off") == -1);
    }
    CHECK(SettingsSensorDatabase(settings, &database) == -1);
    CHECK(SensorDBLoadPath(database, "no such file") == -105);
    CHECK(SensorDBLoadPath(database, scene->database) == -1);
    return settings;
}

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
    CHECK(params.width == (uint32_t)scene->width && params.height == (uint32_t)scene->height);
    CHECK(params.frames == 16 && size == 24 && params.reserved == 0);
    CHECK(ImageStackFrame(stack, 0, &frame) == -1);
    size = (unsigned)FrameParams_MIN_SIZE;
    CHECK(FrameGetParams(frame, &frameParams, &size) == -1);
    CHECK(size == 32 && frameParams.width == params.width && frameParams.data != NULL);
    /* A frame handle is no stack. */
    size = sizeof(params);
    CHECK(ImageStackGetParams(frame, &params, &size) == 102);
    CHECK(FrameDestroy(frame) == -1);
    return stack;
}

/* Every valid point lies on the rendered surface of its pixel; most lit pixels are measured. */
static void CompareWithTruth(void* cloud, const SceneFiles* scene)
{
    PointCloudParams params;
    unsigned size = sizeof(params);
    long long index, valid = 0, lit = 0;
    double largest = 0.0;
    CHECK(PointCloudGetParams(cloud, &params, &size) == -1);
    CHECK(params.width == (uint32_t)scene->width && params.height == (uint32_t)scene->height);
    for (index = 0; index < (long long)scene->width * scene->height; ++index) {
        double xyz[3];
        lit += scene->lit[index];
        CHECK(PointCloudGetPoint(cloud, index, xyz) == -1);
        if (xyz[2] == -1.0)
            continue;
        ++valid;
        CHECK(scene->lit[index]);
        if (fabs(xyz[2] - scene->truth[3 * index + 2]) > largest)
            largest = fabs(xyz[2] - scene->truth[3 * index + 2]);
    }
    CHECK(valid == params.validPoints);
    CHECK(valid > lit * 3 / 4);
    CHECK(largest < 0.05);
    printf("points %lld of %lld lit pixels, largest depth error %.4f mm\n", valid, lit, largest);
}

int main(void)
{
    SceneFiles scene;
    void* settings;
    void* stack;
    void* processor = NULL;
    void* cloud = NULL;
    void* texture = NULL;
    char* value = NULL;

    if (SceneFilesCreate(&scene) != 0)
        return 1;
    CHECK(DestroyObject(NULL) == 101);

    settings = LoadedSettings(&scene);
    CHECK(SettingsGet(settings, "Processing:ResizeFactor", &value) == -1);
    CHECK(value && strcmp(value, "1") == 0);
    free(value);
    stack = LoadedStack(&scene);

    CHECK(CreatePointCloudProcessor(&processor) == -1);
    CHECK(PointCloudProcessorProcess(processor, stack, settings, &cloud) == -1);
    CompareWithTruth(cloud, &scene);
    CHECK(PointCloudGetTexture(cloud, &texture) == -1);
    CHECK(PointCloudDestroy(cloud) == -1);
    CHECK(PointCloudDestroy(cloud) == 102);

    /* Terminate twice, then a new kernel. */
    CHECK(Terminate() == -1);
    CHECK(Terminate() == -1);
    CHECK(ImageStackDestroy(stack) == 102);
    CHECK(CreateImageStack(&stack) == -1);
    CHECK(Terminate() == -1);

    SceneFilesDestroy(&scene);
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
