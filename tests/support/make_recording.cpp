// make_recording OUT SECONDS [BYTES]: writes a two-camera recording (real
// H.264, audio, frame headers) as the recorder's writers do; with BYTES the
// file is then cut to that length, as a power loss would leave it.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "recording_sim.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUT SECONDS [BYTES]\n", argv[0]);
        return 2;
    }
    try {
        fixture::SimSpec spec;
        spec.seconds = atof(argv[2]);
        fixture::simulate_recording(argv[1], spec);
        if (argc > 3) {
            std::vector<uint8_t> b = fixture::read_file(argv[1]);
            size_t n = strtoull(argv[3], nullptr, 10);
            if (n < b.size()) b.resize(n);
            fixture::write_file(argv[1], b);
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "make_recording: %s\n", e.what());
        return 1;
    }
    return 0;
}
