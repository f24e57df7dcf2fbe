/*
 * System V shared memory between the camera user interface and the
 * recorder. The user interface creates both segments at its start, before
 * it starts the recorder; the recorder only attaches them. Neither is
 * removed.
 */
#ifndef SHARED_SHM_RECORDS_H
#define SHARED_SHM_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The video text overlay's record: the recorder writes the GPS speed, the
 * user interface the status text burned into the video. */
#define OVERLAY_SHM_KEY 1577
typedef struct overlay_shm {
    int32_t speed_kmh;   /* while the GPS has a fix */
    char info_text[32];  /* zero-terminated, at most 31 characters */
} overlay_shm_t;

/* The lane finder's state, read by the live and calibration screens; the
 * segment holds the whole record. */
#define LDWS_SHM_KEY 1588
#define LDWS_SHM_SIZE 372

#ifdef __cplusplus
static_assert(sizeof(overlay_shm_t) == 36, "overlay record is 36 bytes");
}
#else
_Static_assert(sizeof(overlay_shm_t) == 36, "overlay record is 36 bytes");
#endif

#endif
