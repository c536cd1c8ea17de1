#pragma once

/* The simulated sensors of the C test, each with its database file and the surface point each
   camera pixel sees of a plane: one as recorded files, one as a FlyCapture-type camera on the
   in-process camera bus whose board trigger records the rendered stack. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SceneTruth {
    int width;
    int height;
    const float* points;      /* x, y, z per pixel in row order (mm), NaN where no surface */
    const unsigned char* lit; /* 1 where the projector lights the pixel's surface point */
} SceneTruth;

typedef struct SceneFiles {
    char database[512];
    char stack[512];
    SceneTruth truth;
} SceneFiles;

typedef struct SceneCamera {
    unsigned serial;
    const char* mode; /* the stack acquisition mode whose region and stack the camera records */
    char database[512];
    SceneTruth truth;
} SceneCamera;

/* Writes the files into a new temporary folder; 0 on success. */
int SceneFilesCreate(SceneFiles* scene);
/* Removes the folder and frees the truth. */
void SceneFilesDestroy(SceneFiles* scene);

/* Writes the camera's database and puts the camera on the bus; 0 on success. */
int SceneCameraCreate(SceneCamera* camera);
/* Takes the camera off the bus, removes its database and frees the truth. */
void SceneCameraDestroy(SceneCamera* camera);

#ifdef __cplusplus
}
#endif
