#pragma once

// Marks what libMirelta3D.so exports; everything else stays hidden.
#define QOR_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define QOR_EXTERN_C extern "C"
#else
#define QOR_EXTERN_C
#endif
