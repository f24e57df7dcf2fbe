/*
 * The capture drivers' own requests on /dev/video0 to /dev/video3, beside
 * the standard V4L2 ones, and the VPU manager's clock request on
 * /dev/vpu_mgr. Each private number is _IOWR('V', nr, size of its record).
 * All fields little-endian, in this order.
 */
#ifndef SHARED_CAPTURE_RECORDS_H
#define SHARED_CAPTURE_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VIDIOC_USER_SET_OSD0 0xC01856CAu     /* capture_osd_t, slot 0 */
#define VIDIOC_USER_SET_GPS 0xC00C56CBu      /* capture_value_t, 20 bytes of GPS data */
#define VIDIOC_USER_SET_GSENSOR 0xC00C56CCu  /* capture_value_t, 12 bytes of G-sensor data */
#define VIDIOC_USER_SET_CROP 0xC00856CFu     /* capture_crop_t */
#define VIDIOC_USER_SET_DEBUG 0xC00456D0u    /* uint32_t 0 off, 1 on */
#define VIDIOC_USER_SET_OSD1 0xC01856D3u
#define VIDIOC_USER_SET_OSD2 0xC01856D5u
#define VIDIOC_USER_SET_OSD3 0xC01856D7u
#define VIDIOC_USER_RESTART 0xC00456DBu      /* uint32_t, sent before the capture set-up is repeated */

#define CAPTURE_BUFFERS 14        /* buffers a capture driver grants at most */
#define CAPTURE_GSENSOR_BYTES 12  /* floats x, y, z in g */
#define CAPTURE_GPS_BYTES 20      /* the layout of kc_fsh_t bytes 52 to 71 */

/* A centred window of the sensor's picture. */
typedef struct capture_crop_t {
    uint16_t x, y, width, height;
} capture_crop_t;

/* Hand-over of values that the driver copies into every capture descriptor:
 * the data lies in the caller's memory at a 32-bit address. */
typedef struct capture_value_t {
    uint32_t tag; /* 1 */
    uint32_t length;
    uint32_t address;
} capture_value_t;

/* A planar YUV 4:2:0 picture laid over the captured pictures. */
typedef struct capture_osd_t {
    uint32_t enable;
    uint32_t x, y, width, height;
    uint32_t address; /* physical address of the picture */
} capture_osd_t;

/* /dev/vpu_mgr: the video unit's clock for an encoding load. */
#define V_MGR_SET_CLOCK 10
typedef struct vpu_clock_t {
    int32_t type; /* 2: encoder */
    int32_t width;
    int32_t height;
    int32_t level; /* 0x18000 */
    int32_t fps;
    int32_t reserved;
} vpu_clock_t;

#ifdef __cplusplus
static_assert(sizeof(capture_crop_t) == 8 && sizeof(capture_value_t) == 12 && sizeof(capture_osd_t) == 24 &&
                  sizeof(vpu_clock_t) == 24,
              "capture records");
#else
_Static_assert(sizeof(capture_crop_t) == 8 && sizeof(capture_value_t) == 12 && sizeof(capture_osd_t) == 24 &&
                   sizeof(vpu_clock_t) == 24,
               "capture records");
#endif

#ifdef __cplusplus
}
#endif

#endif
