// AviParseCtrl: reads the main header of a recording (AVI) so the player
// knows the frame duration before the recorder plays the file. It reads the
// file as consecutive pairs of 32-bit words (an identifier and a size) and
// acts only on "LIST", "avih", "strh" and "strf": a recording's main header
// lies at byte 24, so the walk meets it on the fourth pair. It never skips
// a chunk's contents and never writes.
//
// A file without a main header in its first 16 MiB ends the walk as a
// failed read would (0 microseconds per frame): a large foreign file named
// like a recording never holds the caller up.
//
// Threads: one reader per file, used by one thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

class AviParseCtrl {
public:
    explicit AviParseCtrl(const std::string &path, const std::string &name = "");

    bool Open();
    // Walks to the main header or the "movi" list: true there; false at a
    // stream header of an unknown type, the end of the file, a failed read
    // or the walk's limit.
    bool getMoviChunk();
    int getMicroSecPerFrame() const { return microSecPerFrame; }
    void close();

    int64_t getMoviStart() const { return moviStart; }
    int64_t getMoviEnd() const { return moviEnd; }
    int getStreamCount() const { return streamCount; }
    int64_t getDurationSeconds() const { return durationSeconds; }
    int getLastStreamType() const { return lastStreamType; }

    // How far the walk reads without finding a main header.
    static constexpr int64_t kWalkLimit = 16 * 1024 * 1024;

private:
    bool readByte(uint8_t *b);
    bool readWord(uint16_t *w);
    bool readDword(uint32_t *d);
    bool skipBytes(int n);

    std::string name;
    std::string path;
    std::ifstream file;
    int64_t moviStart = 0, moviEnd = 0;
    int streamCount = 0;
    int64_t durationSeconds = 0;
    int microSecPerFrame = 0;
    int lastStreamType = -1;  // 0 video, 1 audio, 2 data or text
    int64_t offset = 0;       // bytes read so far
};
