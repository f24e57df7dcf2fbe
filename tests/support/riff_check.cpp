/*
 * Reads an AVI file back independently of the container code, so tests can compare what was
 * written with what a reader finds. riff_read loads the file and walks its top-level chunks, and
 * frame_headers and picture_ids then work from the index it collected. The ffprobe and ffmpeg
 * functions instead run the external tools on the path and turn their text output into values or
 * error lines.
 */
#include "riff_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "h264_fixture.h"

namespace fixture {

uint32_t RiffFile::u32(size_t at) const {
    if (at + 4 > bytes.size()) throw std::runtime_error("read past the end");
    // Little-endian: bytes 10 02 00 00 (hex) give 528. The top byte is cast first because shifting
    // a value of 0x80 or more by 24 would overflow an int.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

std::string RiffFile::fourcc(size_t at) const {
    if (at + 4 > bytes.size()) throw std::runtime_error("read past the end");
    return std::string(reinterpret_cast<const char *>(&bytes[at]), 4);
}

RiffFile riff_read(const std::string &path) {
    RiffFile f;
    f.bytes = read_file(path);
    if (f.bytes.size() < 12 || f.fourcc(0) != "RIFF" || f.fourcc(8) != "AVI ") throw std::runtime_error("not AVI");
    // The first chunk follows the 12 bytes of RIFF, size and form type.
    size_t at = 12;
    while (at + 8 <= f.bytes.size()) {
        std::string id = f.fourcc(at);
        uint32_t size = f.u32(at + 4);
        // Lists are only located, not entered; the walk steps over their whole contents.
        if (id == "LIST" && at + 12 <= f.bytes.size()) {
            std::string type = f.fourcc(at + 8);
            if (type == "hdrl") f.hdrl = static_cast<int64_t>(at);
            if (type == "movi") f.movi = static_cast<int64_t>(at);
        } else if (id == "idx1") {
            f.idx1 = static_cast<int64_t>(at);
            // Bounded by both the chunk's size and the file's end, so an index cut short yields
            // just its complete entries.
            for (size_t e = at + 8; e + 16 <= at + 8 + size && e + 16 <= f.bytes.size(); e += 16)
                f.index.push_back({f.fourcc(e), f.u32(e + 4), f.u32(e + 8), f.u32(e + 12)});
        }
        // Chunks are padded to even length: a size of 5 advances by 8 + 5 + 1 = 14. A size
        // reaching past the end simply ends the walk.
        at += 8 + size + (size & 1);
    }
    return f;
}

// Cameras are counted from the lowest text stream number in the index: if that is 02, camera 0
// reads "02tx" and camera 1 "03tx".
std::vector<kc_fsh_t> frame_headers(const RiffFile &f, int camera) {
    // Above any two-digit number. Without text entries the wanted id becomes "100tx", which no
    // four-character id matches, and the result is empty.
    int lowest = 100;
    for (const RiffEntry &e : f.index)
        if (e.id.size() == 4 && e.id.compare(2, 2, "tx") == 0) lowest = std::min(lowest, std::stoi(e.id.substr(0, 2)));
    std::vector<kc_fsh_t> out;
    char want[8];
    snprintf(want, sizeof want, "%02dtx", lowest + camera);
    for (const RiffEntry &e : f.index) {
        // Entry positions are used as offsets from the start of the file, with 8 bytes of chunk
        // header before the data. Entries of another size or reaching past the end are skipped
        // silently.
        if (e.id != want || e.len != sizeof(kc_fsh_t) || e.pos + 8 + sizeof(kc_fsh_t) > f.bytes.size()) continue;
        kc_fsh_t h;
        // Copied because the bytes in the file need not be aligned for the struct.
        memcpy(&h, &f.bytes[e.pos + 8], sizeof h);
        out.push_back(h);
    }
    return out;
}

// Keeps the index order, so the result also shows how the cameras' pictures interleave.
std::vector<std::string> picture_ids(const RiffFile &f) {
    std::vector<std::string> out;
    for (const RiffEntry &e : f.index)
        if (e.id.size() == 4 && e.id.compare(2, 2, "dc") == 0) out.push_back(e.id);
    return out;
}

Probe ffprobe(const std::string &path) {
    Probe p;
    std::string cmd = "ffprobe -v error -count_packets -show_entries "
                      "stream=codec_type,codec_name,width,height,sample_rate,channels,nb_read_packets,nb_frames,duration:format=duration "
                      "-of compact=p=0:nk=0 '" +
                      path + "'";
    if (run(cmd, &p.raw) != 0) throw std::runtime_error("ffprobe failed: " + p.raw);
    std::istringstream lines(p.raw);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kv;
        ProbeStream s;
        bool stream = false;
        while (std::getline(fields, kv, '|')) {
            auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
            // ffprobe prints N/A for values it doesn't know; these count as 0.
            auto num = [&] { return v.empty() || v == "N/A" ? 0L : std::stol(v); };
            // Only stream lines carry a codec type, which tells them from the format line with the
            // file's duration.
            if (k == "codec_type") s.type = v, stream = true;
            else if (k == "codec_name") s.codec = v;
            else if (k == "width") s.width = static_cast<int>(num());
            else if (k == "height") s.height = static_cast<int>(num());
            else if (k == "sample_rate") s.sample_rate = static_cast<int>(num());
            else if (k == "channels") s.channels = static_cast<int>(num());
            else if (k == "nb_read_packets") s.packets = num();
            else if (k == "nb_frames") s.frames = num();
            else if (k == "duration" && v != "N/A") s.duration = std::stod(v);
        }
        if (stream) p.streams.push_back(s);
        else if (!s.type.empty() || line.rfind("duration=", 0) == 0) p.duration = s.duration;
    }
    return p;
}

// An empty result means that decoding reported nothing. A file ffprobe can't read throws instead
// of returning text.
std::string ffmpeg_decode_errors(const std::string &path, double tail_seconds) {
    // Streams without a picture (a rear stream cut off early) have nothing to decode.
    std::string maps;
    Probe p = ffprobe(path);
    for (size_t i = 0; i < p.streams.size(); ++i)
        if (p.streams[i].type == "video" && p.streams[i].packets > 0) maps += " -map 0:" + std::to_string(i);
    if (maps.empty()) return "no picture to decode";
    std::string seek;
    // With a duration of 60 and a tail of 5, decoding starts at 55 seconds. A file no longer than
    // the tail is decoded whole.
    if (tail_seconds > 0 && p.duration > tail_seconds) seek = " -ss " + std::to_string(p.duration - tail_seconds);
    std::string raw;
    int rc = run("ffmpeg -nostdin -v error" + seek + " -i '" + path + "'" + maps + " -f null -", &raw);
    // A rear key picture is stored twice in a row; both decode to one time
    // stamp, which the null muxer remarks on. That is no decoding error.
    std::string out, line;
    std::istringstream lines(raw);
    while (std::getline(lines, line))
        if (line.find("non monotonically increasing dts to muxer") == std::string::npos) out += line + "\n";
    // A failure without any remaining message must not look like success, so the exit code becomes
    // the text.
    if (rc != 0 && out.empty()) out = "ffmpeg exit " + std::to_string(rc);
    return out;
}

}  // namespace fixture
