/* The board's display units as the modules call them: the display mixer
 * (read channels, mixers, display controllers), the vertical syncs, the
 * scaler and the 2D graphics engine. Pictures are named by physical address.
 *
 * Two display paths: controller 0 (the LCD panel, 480 x 800 scanned, mounted
 * turned by 90 degrees) shows mixer 0, fed by read channels 0 to 3 as layers
 * 0 to 3; controller 1 (the composite output) shows mixer 1, fed by read
 * channels 4 to 7. A lower layer number lies on top. */
#ifndef BOARD_DISPLAY_H
#define BOARD_DISPLAY_H

#include <linux/vkernel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* image formats of the read channels and the engines */
#define VIOC_IMG_FMT_ARGB8888 10  /* 32-bit, alpha in the top byte */
#define VIOC_IMG_FMT_YUV420SEP 24 /* planar 4:2:0: Y, then Cb, then Cr */

#define VIOC_RDMA_CHANNELS 8
#define VIOC_WMIX_LAYERS 4

void VIOC_RDMA_SetImageBase(unsigned int rdma, unsigned int base0, unsigned int base1, unsigned int base2);
void VIOC_RDMA_SetImageEnable(unsigned int rdma);
void VIOC_RDMA_SetImageDisable(unsigned int rdma);
void VIOC_RDMA_SetImageFormat(unsigned int rdma, unsigned int fmt);
/* line length from the format and the width in pixels */
void VIOC_RDMA_SetImageOffset(unsigned int rdma, unsigned int fmt, unsigned int width);
void VIOC_RDMA_SetImageSize(unsigned int rdma, unsigned int width, unsigned int height);
void VIOC_RDMA_SetImageScale(unsigned int rdma, unsigned int xscale, unsigned int yscale);
void VIOC_RDMA_SetImageIntl(unsigned int rdma, unsigned int interlaced);
void VIOC_RDMA_SetImageY2REnable(unsigned int rdma, unsigned int on);
void VIOC_RDMA_SetImageY2RMode(unsigned int rdma, unsigned int mode);

void VIOC_WMIX_SetPosition(unsigned int wmix, unsigned int layer, unsigned int x, unsigned int y);
/* The layer's pixels equal to (r, g, b) under the masks are transparent. */
void VIOC_WMIX_SetChromaKey(unsigned int wmix, unsigned int layer, unsigned int on, unsigned int r, unsigned int g,
                            unsigned int b, unsigned int mask_r, unsigned int mask_g, unsigned int mask_b);
/* The mixer takes its read channels' and layers' settings at its next frame. */
void VIOC_WMIX_SetUpdate(unsigned int wmix);

void VIOC_DISP_GetSize(unsigned int disp, unsigned int *width, unsigned int *height);
void VIOC_DISP_TurnOff(unsigned int disp);

/* Wait for the next vertical sync of display controller 0 or 1 (at most a
 * frame and a half); 0. */
int tca_vsync0_wait(void);
int tca_vsync1_wait(void);

/* ---- scaler ------------------------------------------------------------------ */
#define TCC_SCALER_IOCTRL_KERENL 16
/* A window of one planar 4:2:0 picture scaled into a window of another.
 * Windows are [left, right) x [top, bottom) in luma pixels; each plane's
 * line length is its picture's width (chroma: half of it). */
typedef struct SCALER_TYPE {
    unsigned int src_Yaddr, src_Uaddr, src_Vaddr;
    unsigned int src_fmt;
    unsigned int src_ImgWidth, src_ImgHeight;
    unsigned int src_winLeft, src_winTop, src_winRight, src_winBottom;
    unsigned int dest_Yaddr, dest_Uaddr, dest_Vaddr;
    unsigned int dest_fmt;
    unsigned int dest_ImgWidth, dest_ImgHeight;
    unsigned int dest_winLeft, dest_winTop, dest_winRight, dest_winBottom;
} SCALER_TYPE;
int tccxxx_scaler_open(struct inode *inode, struct file *filp);
/* 0, or -EBADF on a handle that is not open, -EINVAL / -EFAULT on a bad record */
long tccxxx_scaler_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int tccxxx_scaler_release(struct inode *inode, struct file *filp);

/* ---- 2D graphics engine -------------------------------------------------------- */
#define TCC_GRP_ROTATE_IOCTRL_KERNEL 257      /* planar 4:2:0, whole pictures */
#define TCC_GRP_ROTATE_IOCTRL_ARGB_KERNEL 260 /* 32-bit, a window to a position */
#define G2D_FLIP_HOR 2                        /* mirror left to right */
#define G2D_ROTATE_90 5                       /* clockwise */
#define G2D_ROTATE_180 6
#define G2D_ROTATE_270 7
typedef struct G2D_COMMON_TYPE {
    unsigned int src0, src1, src2; /* planes (32-bit: src0 only) */
    unsigned int srcfm;
    unsigned int src_imgx, src_imgy;                     /* source picture size */
    unsigned int src_off_x, src_off_y, crop_imgx, crop_imgy; /* its window (260) */
    unsigned int tgt0, tgt1, tgt2;
    unsigned int tgtfm;
    unsigned int dst_imgx, dst_imgy;   /* target picture size */
    unsigned int dst_off_x, dst_off_y; /* where the window lands (260) */
    unsigned int ch_mode;              /* G2D_FLIP_HOR or G2D_ROTATE_* */
} G2D_COMMON_TYPE;
int tccxxx_grp_open(struct inode *inode, struct file *filp);
long tccxxx_grp_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int tccxxx_grp_release(struct inode *inode, struct file *filp);

/* ---- the recorder's picture copies -------------------------------------------- */
/* The display-mux module reports each ready request of a copy it answered
 * with 1 and each clear: copy 0 the lane copy, 1 and 2 the motion copies of
 * channels 0 and 1. The board only counts them (`display copies`). */
void board_copy_counted(unsigned int copy, int cleared);

#ifdef __cplusplus
}
#endif

#endif
