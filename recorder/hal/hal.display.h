// Display control through the display-mux module and the framebuffer.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int hal_display_alphablend_set_onoff(int on);
int hal_display_alphablend_set_level(int level);
int hal_display_alphablend_set_colorkey(int r, int g, int b);
int hal_display_onoff(int on);
int hal_display_set_layout(int layout);
int hal_display_set_mode(int mode);
int hal_display_set_source(int mode);
int hal_display_set_zoom(int on);
