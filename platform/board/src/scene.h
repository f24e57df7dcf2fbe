// Deterministic synthetic camera pictures (planar YUV 4:2:0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

enum class Scene { Moving, Still, Road, Parked };
bool scene_from_name(const std::string &name, Scene *out);
const char *scene_names();  // for messages

// The road and parked scenes' settings: `camera scene road ...` and
// `camera scene parked ...` (the words after "scene"). True when the words
// were understood (`out` gets what to print, an object's number), false
// with `out` holding the usage; nothing changes then. Setting a scene's
// parameter also selects that scene (`*selected`).
bool scene_ctl(const std::vector<std::string> &words, Scene *selected, std::string *out);
// "road offset 0 width 60 lines both", "parked objects 1 light 0", ...
std::string scene_describe(Scene scene);
// Back to the defaults (no drift, no objects, no light change).
void scene_reset_params();

// Picture `frame` of channel `ch`, with the capture time drawn in.
void scene_render(Scene scene, int ch, uint32_t frame, uint32_t sec, uint32_t usec, uint8_t *y, uint8_t *cb,
                  uint8_t *cr, int w, int h);

}  // namespace board
