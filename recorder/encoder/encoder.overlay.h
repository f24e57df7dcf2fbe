// The video text overlay: once a second t_overlay_manager renders one line
// (the user interface's status text, date, time, speed and model name) into
// a small picture that the front camera's capture driver lays over the
// pictures it hands to the encoder, and puts the GPS speed into shared
// memory 1577 for the user interface.
//
// Threads: t_overlay_manager alone draws and writes the speed; the
// formatting and drawing functions below are plain and may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr int kOverlayWidth = 1280, kOverlayHeight = 30;  // pixels used
inline constexpr size_t kOverlayPicture = 76800;                 // bytes of each picture
inline constexpr size_t kOverlayText = 128;                      // the line's buffer
inline constexpr int kOverlayMaxChars = kOverlayWidth / 16;      // 80
inline constexpr int kOverlaySlot = 3;

// Attaches the segment, arms the tick and starts the thread; 1, or 0 when
// the thread cannot start (logged).
int overlay_start();
// Ends the thread (tests; the recorder never stops it).
void overlay_stop();

// The speed shown and shared: the GPS speed truncated, held to 0..999
// (NaN reads as 0).
int overlay_speed(double kmh);
// The user interface's text, at most 31 bytes, always terminated.
void overlay_copy_info(char out[32], const char *shared);
// The line of one tick into out (at most size - 1 characters): with a fix
// "  INFO   YYYY/MM/DD    HH:MM:SS  SSSkm/h    RLX700", without one the same
// with "---km/h". The line's length.
int overlay_format_line(char *out, size_t size, const char *info, const struct tm &now, bool fix, double kmh);
// The glyph drawn for a character (16 rows of two bytes, leftmost bit
// first), or null for one the font lacks (drawn blank): codes 32 to 95, and
// h, k, m, u through the places of '@', '>', '?', '_'.
const uint8_t *overlay_glyph(char c);
// Draws the text from the left edge of a Y plane, 16 pixels a character,
// set bits as 255 in rows 0 to 15; at most 80 characters.
void overlay_draw_text(uint8_t *y, int stride, const char *text);
// Arms the tick on the wall clock, absolute, cancelled when the clock is
// set: first expiry one second from now (same fraction), then every second.
// 0, or -1 (logged).
int overlay_timer_arm(int fd);
