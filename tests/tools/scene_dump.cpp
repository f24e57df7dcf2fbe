// scene_dump: one picture of a camera's still scene as the board's capture
// drivers draw it (planar 4:2:0), the reference the display scenarios give
// to ffmpeg. The capture time drawn in its top left corner differs.
//
//   scene_dump CH WIDTH HEIGHT OUT.yuv
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/scene.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: scene_dump CH WIDTH HEIGHT OUT.yuv\n");
        return 2;
    }
    const int ch = atoi(argv[1]), w = atoi(argv[2]), h = atoi(argv[3]);
    if (ch < 0 || ch > 3 || w < 16 || h < 16 || w > 1920 || h > 1088) {
        fprintf(stderr, "scene_dump: no such picture\n");
        return 2;
    }
    std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
    uint8_t *y = pic.data(), *cb = y + w * h, *cr = cb + w * h / 4;
    board::scene_render(board::Scene::Still, ch, 0, 0, 0, y, cb, cr, w, h);
    FILE *f = fopen(argv[4], "wb");
    if (!f || fwrite(pic.data(), 1, pic.size(), f) != pic.size() || fclose(f) != 0) {
        perror(argv[4]);
        return 1;
    }
    return 0;
}
