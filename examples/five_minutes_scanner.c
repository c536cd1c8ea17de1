/* The scanner C API in five minutes (README.md shows this file): a scanner connected in offline
   mode, the demo's sensor database loaded, settings written and read with text commands. Calls
   answer 0 on success and a negative code otherwise. */
#include <stdio.h>

#include "Mirelta3D.h"

/* 0 after success; otherwise prints the command and its code. */
static int Failed(int result, const char* command)
{
    if (result != 0)
        fprintf(stderr, "%s: %d\n", command, result);
    return result != 0;
}

int main(void)
{
    char version[16], exposure[64], low[64], high[64];
    int status = 0, failed;
    void* scanner;
    /* A sensor's address and port (its board's command port), or "OfflineMode" for none. */
    scanner = Mirelta3D_Connect("OfflineMode", "0", 0);
    if (!scanner) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    /* Commands are name=value; several in one write are separated by '\r'. */
    failed = Failed(Mirelta3D_GetDllVersion(version, sizeof(version)), "version") ||
             Failed(Mirelta3D_WriteData(scanner, "SetLoadSdb=SDB_QXRT408_20000001.bin"), "SetLoadSdb") ||
             Failed(Mirelta3D_WriteData(scanner, "SetExposureTime=10000\rSetGain=2"), "SetExposureTime") ||
             Failed(Mirelta3D_ReadData(scanner, "GetExposureTime", exposure, sizeof(exposure)), "GetExposureTime") ||
             Failed(Mirelta3D_ReadData(scanner, "GetExposureTimeMin", low, sizeof(low)), "GetExposureTimeMin") ||
             Failed(Mirelta3D_ReadData(scanner, "GetExposureTimeMax", high, sizeof(high)), "GetExposureTimeMax") ||
             Failed(Mirelta3D_GetSensorStatus(scanner, &status), "status");
    /* The status bits: 1 connected, 2 database loaded, 4 acquiring, 8 overheated, 16 trigger
       running, 32 offline. */
    if (!failed)
        printf("library %s; exposure time %s us (%s to %s); status %d\n", version, exposure, low, high, status);
    Mirelta3D_Disconnect(scanner);
    return failed;
}
