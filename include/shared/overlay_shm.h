/*
 * Shared memory 1577: the speed the recorder shows in the video text
 * overlay, for the user interface, and the user interface's status text,
 * which the recorder burns into the video. The user interface creates the
 * segment with the size of this record before it starts the recorder; the
 * recorder only attaches it. Each field has one writer; no lock.
 */
#ifndef SHARED_OVERLAY_SHM_H
#define SHARED_OVERLAY_SHM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVERLAY_SHM_KEY 1577
#define OVERLAY_INFO_TEXT 32

typedef struct overlay_shm_t {
    int32_t speed_kmh;                 /* GPS speed, written by the recorder while it has a fix */
    char info_text[OVERLAY_INFO_TEXT]; /* zero-terminated, at most 31 characters, from the user interface */
} overlay_shm_t;

#ifdef __cplusplus
static_assert(sizeof(overlay_shm_t) == 36, "overlay_shm_t is 36 bytes");
#else
_Static_assert(sizeof(overlay_shm_t) == 36, "overlay_shm_t is 36 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif
