#pragma once

/* A simulated sensor's files for the C test: its database and one recorded image stack of a
   plane, with the surface point each camera pixel sees. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SceneFiles {
    char database[512];
    char stack[512];
    int width;
    int height;
    const float* truth;       /* x, y, z per pixel in row order (mm), NaN where no surface */
    const unsigned char* lit; /* 1 where the projector lights the pixel's surface point */
} SceneFiles;

/* Writes the files into a new temporary folder; 0 on success. */
int SceneFilesCreate(SceneFiles* scene);
/* Removes the folder and frees the truth. */
void SceneFilesDestroy(SceneFiles* scene);

#ifdef __cplusplus
}
#endif
