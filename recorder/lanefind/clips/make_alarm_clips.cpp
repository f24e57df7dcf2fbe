// Writes the alarm clips as constant data of the recorder (a C++ source):
// raw signed 16-bit mono samples at 22050 Hz, each a train of beeps with
// ramped edges, A at 1000 Hz, B at 1500 Hz, C at 2000 Hz, so that a listener
// (or a frequency check) tells them apart.
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

struct Clip {
    const char *name;
    int bytes;
    double hz;
};
constexpr Clip kClips[] = {{"alarm_clip_a", 65084, 1000}, {"alarm_clip_b", 75776, 1500}, {"alarm_clip_c", 69212, 2000}};
constexpr double kRate = 22050, kOn = 0.16, kOff = 0.08, kRamp = 0.01, kLevel = 0.5;

short sample(const Clip &c, int i) {
    double t = i / kRate, in = std::fmod(t, kOn + kOff);
    if (in >= kOn) return 0;
    double env = std::fmin(1.0, std::fmin(in, kOn - in) / kRamp);
    return static_cast<short>(std::lround(32767 * kLevel * env * std::sin(2 * M_PI * c.hz * t)));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    FILE *f = fopen(argv[1], "w");
    if (!f) return 1;
    fprintf(f, "// Made by make_alarm_clips at build time.\n#include \"lanefind/audio.h\"\n\n");
    for (const Clip &c : kClips) {
        int n = c.bytes / 2;
        fprintf(f, "alignas(4) static const short %s_samples[%d] = {", c.name, n);
        for (int i = 0; i < n; ++i) fprintf(f, "%s%d,", i % 16 ? "" : "\n", sample(c, i));
        fprintf(f, "\n};\nconst alarm_clip %s = {%s_samples, %d};\n\n", c.name, c.name, c.bytes);
    }
    return fclose(f) == 0 ? 0 : 1;
}
