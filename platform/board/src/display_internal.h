// Geometry of the board's display, shared by its display services.
#pragma once

#include <string>

namespace board {

// The user interface's page: 800 x 480, 32-bit ("fb_video" at 800 x 480 x 4).
inline constexpr int kUiW = 800, kUiH = 480;
// The LCD panel scans 480 x 800 and is mounted turned by a quarter.
inline constexpr unsigned kPanelW = 480, kPanelH = 800;
// Layers (and read channels) of mixer 0: the user interface over the video.
inline constexpr unsigned kUiLayer = 1, kVideoLayer = 2;

void display_init();

}  // namespace board
