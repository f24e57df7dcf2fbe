/*
 * Requests and records of the display devices: the display-mux module's
 * /dev/kc_mux and /dev/fbrefresh, and the board's framebuffer (/dev/fb0),
 * overlay (/dev/overlay) and composite output (/dev/composite) drivers as
 * the recorder drives them. Request numbers are plain numbers, not encoded
 * request codes; every value argument is a pointer to a u32.
 */
#ifndef SHARED_MUX_RECORDS_H
#define SHARED_MUX_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KC_MUX_MAJOR 217
#define KC_MUX_MINOR 1

/* ---- /dev/kc_mux ---------------------------------------------------------- */
#define IOCTL_SET_MUX_LIVE 256
#define IOCTL_SET_MUX_DEC 257
#define IOCTL_SET_MUX_JPEG 258
#define IOCTL_GET_MUX_JPEG_DONE 259
#define IOCTL_SET_MUX_FPS 260
#define IOCTL_SET_MUX_DISP_SNAP 261
#define IOCTL_GET_MUX_DISP_SNAP 262
#define IOCTL_SET_MUX_JPEG_SIZE 263
#define IOCTL_SET_MUX_JPEG_ZOOM 264
#define IOCTL_SET_MUX_DISP 512
#define IOCTL_SET_MUX_DISP_FULL 513
#define IOCTL_SET_MUX_DISP_PIP 514
#define IOCTL_SET_MUX_DISP_NONE 515
#define IOCTL_SET_MUX_ZOOM 768
#define IOCTL_SET_MUX_PAUSE 769
#define IOCTL_SET_MUX_ZOOMOUT 770
#define IOCTL_SET_MUX_LCD_ONOFF 1024
#define IOCTL_SET_MUX_CVBS_ONOFF 1025
#define IOCTL_SET_MUX_HDMI_ONOFF 1026 /* sent by the recorder, unknown to the module */
#define IOCTL_SET_MUX_DISP_ONOFF 1027
#define IOCTL_SET_MUX_ROTATE 1280
#define IOCTL_SET_MUX_CVBS_RES 1536
#define IOCTL_SET_MUX_LCD_RES 1537
#define IOCTL_SET_MUX_GUI_ROTATE 1792
#define IOCTL_SET_MUX_DEBUG_MSG 2048
#define IOCTL_CLR_MUX_ALGO_IMAGE 2321
#define IOCTL_GET_MUX_ALGO_IMAGE 2322
#define IOCTL_CLR_MUX_MOTION_IMAGE0 2325
#define IOCTL_GET_MUX_MOTION_IMAGE0 2326
#define IOCTL_CLR_MUX_MOTION_IMAGE1 2327
#define IOCTL_GET_MUX_MOTION_IMAGE1 2328

/* /dev/fbrefresh */
#define FBREFRESH_AUTO_OFF 2561
#define FBREFRESH_AUTO_ON 2562

#define MUX_DISP_FULL 0
#define MUX_DISP_PIP 1

/* Layout of IOCTL_SET_MUX_DISP. */
typedef struct mux_disp {
    uint8_t mode; /* 0 FULL, any other value PIP */
    uint8_t full_ch;
    uint8_t pip_ch;
    uint8_t spare;
    int32_t pip_x, pip_y, pip_w, pip_h;
} mux_disp;

/* A window on a picture or an output; the size and zoom requests take two
 * (source, then destination). */
typedef struct mux_rect {
    uint16_t x, y, w, h;
} mux_rect;

/* "fb_jpeg" as the recorder maps it: two buffers, channel c in buffer c % 2. */
#define MUX_JPEG_BUFFER 4147200u
#define MUX_JPEG_MAP (2u * MUX_JPEG_BUFFER)
#define MUX_MOTION_W 160
#define MUX_MOTION_H 120

/* ---- /dev/fb0 (the board's framebuffer driver) ----------------------------- */
#define FB_REQ_REFRESH 9          /* no argument: the panel shows the user interface */
#define FB_REQ_OUTPUT 33          /* u32: 0 the LCD, 2 the composite output */
#define FB_REQ_VSYNC_ON 80
#define FB_REQ_VSYNC_OFF 81
#define FB_REQ_OUTPUT_ON 96       /* u32 0 */
#define FB_REQ_OUTPUT_OFF 97      /* u32 0 */
#define FB_REQ_CHROMA_KEY 0x2100  /* three u32: red, green, blue */
#define FB_REQ_ALPHA_ONOFF 0x2101 /* u32 */
#define FB_REQ_ALPHA_LEVEL 0x2102 /* u32 0..255 */

/* ---- /dev/overlay ------------------------------------------------------------ */
#define OVERLAY_REQ_WINDOW 50 /* overlay_window */
#define OVERLAY_REQ_VSYNC 60  /* no argument */
typedef struct overlay_window {
    uint32_t x, y, w, h;
} overlay_window;

/* ---- /dev/composite ------------------------------------------------------------ */
#define COMPOSITE_REQ_START 10 /* composite_start */
#define COMPOSITE_REQ_LAYER 20 /* composite_layer */
#define COMPOSITE_REQ_END 30   /* u32: the PAL flag */
typedef struct composite_start {
    uint32_t on;
    uint32_t pal; /* 1: 720 x 576, else 720 x 480 */
} composite_start;
/* {2, 1, 720, h, 720, h, 0, 0, 0, 0, 0, 24, 0, 0, h, 0, 720} as the recorder sends it */
typedef struct composite_layer {
    uint32_t word[17];
} composite_layer;

#ifdef __cplusplus
#define MUX_RECORDS_ASSERT static_assert
#else
#define MUX_RECORDS_ASSERT _Static_assert
#endif
MUX_RECORDS_ASSERT(sizeof(mux_disp) == 20, "mux_disp");
MUX_RECORDS_ASSERT(sizeof(mux_rect) == 8, "mux_rect");
MUX_RECORDS_ASSERT(sizeof(composite_layer) == 68, "composite layer record");
#undef MUX_RECORDS_ASSERT

#ifdef __cplusplus
}
#endif

#endif
