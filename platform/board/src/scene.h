// Deterministic synthetic camera pictures (planar YUV 4:2:0).
#pragma once

#include <cstdint>
#include <string>

namespace board {

enum class Scene { Moving, Still };
bool scene_from_name(const std::string &name, Scene *out);
const char *scene_names();  // for messages

// Picture `frame` of channel `ch`, with the capture time drawn in.
void scene_render(Scene scene, int ch, uint32_t frame, uint32_t sec, uint32_t usec, uint8_t *y, uint8_t *cb,
                  uint8_t *cr, int w, int h);

}  // namespace board
