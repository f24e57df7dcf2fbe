// Shared between the parts of the gx library.
#pragma once

#include "gx.h"

// "Yet to be implemented" in EUC-KR, the library's text for missing operations.
extern const char gx_not_yet[];

// An empty canvas of the same kind, size and pixel format (for
// gx_get_compatible_dc).
gx_dc_t *gx_png_copy_format(const gx_png_t *png);
gx_dc_t *gx_bmp_copy_format(const gx_bmp_t *bmp);
