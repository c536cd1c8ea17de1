/* The object C API in five minutes (README.md shows this file): the scan of five_minutes through
   handles. Every call answers -1 on success, otherwise an error code. */
#include <stdio.h>

#include "Qor_c.h"

/* 0 after success; otherwise prints the code and the text of the last failure. */
static int Failed(int result)
{
    const char* text = NULL;
    if (result == -1)
        return 0;
    GetLastErrorDesc(&text);
    fprintf(stderr, "error %d: %s\n", result, text);
    return 1;
}

int main(void)
{
    void *settings = NULL, *database = NULL, *stack = NULL, *processor = NULL, *cloud = NULL;
    PointCloudParams params;
    unsigned size = sizeof(params);
    double xyz[3];
    int failed;
    failed = Failed(CreateSensorSettings(&settings)) || Failed(SettingsSet(settings, "Test:NumThreads", "8")) ||
             Failed(SettingsSensorDatabase(settings, &database)) ||
             Failed(SensorDBLoadPath(database, "SDB_QXRT408_20000001.bin")) || /* -105, -106 */
             Failed(CreateImageStack(&stack)) || Failed(ImageStackLoad(stack, "offline_scan.stack")) ||
             Failed(CreatePointCloudProcessor(&processor)) ||
             Failed(PointCloudProcessorProcess(processor, stack, settings, &cloud)) ||
             Failed(PointCloudSave(cloud, "scan_objects.asc", 2)) || /* 0 PCM, 1 TIF, 2 ASC, ... 8 SD2 */
             Failed(PointCloudGetParams(cloud, &params, &size));
    if (!failed) {
        /* The point at the image centre; z is -1 where nothing was measured. */
        long long centre = (long long)(params.height / 2) * params.width + params.width / 2;
        failed = Failed(PointCloudGetPoint(cloud, centre, xyz));
    }
    if (!failed)
        printf("%u x %u points, %lld measured; centre (%.1f, %.1f, %.1f) mm\n", params.width, params.height,
               (long long)params.validPoints, xyz[0], xyz[1], xyz[2]);
    Terminate(); /* drops every handle and ends the kernel */
    return failed;
}
