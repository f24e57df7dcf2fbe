// The WAV files of the sound card: the speaker's recordings (written while a
// stream plays, the header kept true after every append so a killed player
// leaves a readable file) and the microphone files a caller hands over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sound {

// 16-bit PCM header of `data_bytes` bytes of samples (44 bytes).
std::string wav_header(unsigned rate, unsigned channels, uint32_t data_bytes);

class WavWriter {
public:
    explicit WavWriter(int fd, unsigned rate, unsigned channels);
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;
    void append(const void *frames, size_t bytes);
    uint32_t data_bytes() const { return bytes_; }

private:
    int fd_;
    uint32_t bytes_ = 0;
};

struct WavData {
    unsigned format = 0, rate = 0, channels = 0, bits = 0;
    std::vector<int16_t> samples;  // only for 16-bit PCM
};
// Reads a WAV from a descriptor; false with the reason when it is not one.
bool read_wav(int fd, WavData *out, std::string *why);
// Seconds of sound in a WAV file of the card (from its data size).
double wav_seconds(const std::string &path);

}  // namespace sound
