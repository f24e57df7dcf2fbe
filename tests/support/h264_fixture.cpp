/*
 * Produces recording test data: encoded pictures with matching frame headers, a continuous tone,
 * and helpers for files, commands and temporary folders. A picture request looks first in a map
 * held by the process, then in a file in the fixture folder, and only then runs the encoder and
 * saves the result. Failures to encode, or to read or write a caller's file, throw, whereas a
 * cache file that cannot be opened or written merely costs another encode.
 */
#include "h264_fixture.h"

#include <wels/codec_api.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace fixture {

namespace {

// Draws and encodes `count` pictures one after another, throwing if the encoder refuses or leaves
// one out. Width and height must both be above 128, because block positions are taken modulo the
// size less 128.
std::vector<Picture> encode(int width, int height, int fps, int gop, int count, int scene) {
    ISVCEncoder *enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) throw std::runtime_error("openh264: no encoder");
    SEncParamExt p;
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTargetBitrate = 1000000;
    p.iRCMode = RC_BITRATE_MODE;
    p.bEnableFrameSkip = false;  // every picture must come out
    int level = WELS_LOG_ERROR;
    p.uiIntraPeriod = static_cast<unsigned>(gop);
    // Parameter set ids stay the same at every key picture instead of changing from one to the
    // next.
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iMultipleThreadIdc = 1;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = width;
    p.sSpatialLayers[0].iVideoHeight = height;
    p.sSpatialLayers[0].fFrameRate = static_cast<float>(fps);
    p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    if (enc->InitializeExt(&p) != 0) throw std::runtime_error("openh264: init failed");

    std::vector<uint8_t> y(static_cast<size_t>(width) * height), u(y.size() / 4), v(y.size() / 4);
    std::vector<Picture> out;
    for (int n = 0; n < count; ++n) {
        // A still background with two moving blocks: every picture differs,
        // the encoder stays quick, the key pictures are tens of KB.
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i)
                y[static_cast<size_t>(j) * width + i] =
                    static_cast<uint8_t>(((i / 8) * 7 + (j / 8) * 13 + 50 * scene) & 0xFF);
        // The blocks move at different speeds and wrap before they would cross an edge. At
        // 1280x720, scene 0, picture 10 has them at (60, 40) with brightness 235 and at (490, 250)
        // with brightness 135.
        for (int b = 0; b < 2; ++b) {
            int bx = (n * (6 + 3 * b) + scene * 200 + b * 400) % (width - 128);
            int by = (n * (4 + b) + scene * 100 + b * 200) % (height - 128);
            for (int j = by; j < by + 128; ++j)
                memset(&y[static_cast<size_t>(j) * width + bx], 235 - 100 * b - 40 * scene, 128);
        }
        // Each colour plane has half the width and half the height; the mask keeps its values
        // between 96 and 159.
        for (int j = 0; j < height / 2; ++j)
            for (int i = 0; i < width / 2; ++i) {
                size_t k = static_cast<size_t>(j) * (width / 2) + i;
                u[k] = static_cast<uint8_t>(96 + ((i / 16 + 30 * scene) & 63));
                v[k] = static_cast<uint8_t>(96 + ((j / 16) & 63));
            }
        SSourcePicture src{};
        src.iColorFormat = videoFormatI420;
        src.iPicWidth = width;
        src.iPicHeight = height;
        src.iStride[0] = width;
        src.iStride[1] = src.iStride[2] = width / 2;
        src.pData[0] = y.data();
        src.pData[1] = u.data();
        src.pData[2] = v.data();
        // Milliseconds from the picture number: picture 3 at 30 fps gets 100.
        src.uiTimeStamp = static_cast<long long>(n) * 1000 / fps;
        // Forcing pictures 0, gop, 2 * gop and so on pins the key positions that tests count on.
        if (n % gop == 0) enc->ForceIntraFrame(true);
        SFrameBSInfo info{};
        if (enc->EncodeFrame(&src, &info) != cmResultSuccess) throw std::runtime_error("openh264: encode failed");
        Picture pic;
        pic.key = info.eFrameType == videoFrameTypeIDR;
        // One picture may come out as several layers, each with its NAL units back to back in one
        // buffer, so the summed lengths cover the layer and appending them in order gives the full
        // stream.
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo &layer = info.sLayerInfo[l];
            int bytes = 0;
            for (int k = 0; k < layer.iNalCount; ++k) bytes += layer.pNalLengthInByte[k];
            pic.data.insert(pic.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
        }
        if (pic.data.empty()) throw std::runtime_error("openh264: skipped a picture");
        out.push_back(std::move(pic));
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    return out;
}

// Encoded pictures are kept in the build tree, so the many test programs
// encode each set once: [count] then per picture [key][length][bytes].
std::string cache_path(int width, int height, int fps, int gop, int count, int scene) {
    // All six parameters are in the name, but the drawing and encoder settings are not: after
    // changing those in encode(), delete the stored files or the old pictures are loaded again.
    char name[128];
    snprintf(name, sizeof name, "/h264_%dx%d_%d_%d_%d_%d.bin", width, height, fps, gop, count, scene);
    return std::string(DVR_FIXTURE_DIR) + name;
}

// Accepts a file only if every announced picture is complete. A short read or a length of 16 MiB
// or more empties `out` and returns false, which makes the caller encode afresh.
bool load(const std::string &path, std::vector<Picture> &out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint32_t n = 0;
    bool ok = fread(&n, 4, 1, f) == 1;
    for (uint32_t i = 0; ok && i < n; ++i) {
        uint8_t key;
        uint32_t len;
        ok = fread(&key, 1, 1, f) == 1 && fread(&len, 4, 1, f) == 1 && len < (1u << 24);
        Picture p;
        p.key = key != 0;
        // When a read failed, `len` may be unset, so it is used only while `ok` holds.
        p.data.resize(ok ? len : 0);
        ok = ok && fread(p.data.data(), 1, len, f) == len;
        out.push_back(std::move(p));
    }
    fclose(f);
    if (!ok) out.clear();
    return ok;
}

void save(const std::string &path, const std::vector<Picture> &pics) {
    std::filesystem::create_directories(DVR_FIXTURE_DIR);
    // Written under a name carrying the process id and renamed when complete, so test programs
    // running side by side never load a half-written file.
    std::string tmp = path + "." + std::to_string(getpid());
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) return;
    auto n = static_cast<uint32_t>(pics.size());
    bool ok = fwrite(&n, 4, 1, f) == 1;
    for (const Picture &p : pics) {
        uint8_t key = p.key;
        auto len = static_cast<uint32_t>(p.data.size());
        ok = ok && fwrite(&key, 1, 1, f) == 1 && fwrite(&len, 4, 1, f) == 1 &&
             fwrite(p.data.data(), 1, len, f) == len;
    }
    // fclose stands first so that the file is closed even after a failed write, and its own result
    // counts because buffered data may fail only then.
    ok = fclose(f) == 0 && ok;
    if (ok) rename(tmp.c_str(), path.c_str());
    else remove(tmp.c_str());
}

}  // namespace

// The lock is held through loading and encoding, so two threads wanting the same set do not both
// encode it. The returned reference stays valid because map entries do not move and none is
// erased.
const std::vector<Picture> &h264_pictures(int width, int height, int fps, int gop, int count, int scene) {
    static std::mutex lock;
    static std::map<std::tuple<int, int, int, int, int, int>, std::vector<Picture>> cache;
    std::lock_guard<std::mutex> g(lock);
    auto key = std::make_tuple(width, height, fps, gop, count, scene);
    auto it = cache.find(key);
    if (it == cache.end()) {
        std::vector<Picture> pics;
        std::string path = cache_path(width, height, fps, gop, count, scene);
        if (!load(path, pics)) {
            pics = encode(width, height, fps, gop, count, scene);
            save(path, pics);
        }
        it = cache.emplace(key, std::move(pics)).first;
    }
    return it->second;
}

// Starts from zeros, so fields not set below are 0. The sensor and position values are fixed,
// apart from gsensor_x, which climbs from 0 to 0.49 and repeats every 50 pictures.
kc_fsh_t picture_header(int ch, int width, int64_t ms, const Picture &pic, int fps, int fld_cnt, int seq) {
    kc_fsh_t h;
    memset(&h, 0, sizeof h);
    h.startcode = KC_FSH_STARTCODE;
    h.version = KC_FSH_VERSION;
    // Only the low eight bits are kept: picture 300 carries 44.
    h.ch_seq = static_cast<uint32_t>(seq) & 0xFF;
    h.v_ch_id_l = static_cast<uint32_t>(ch);
    h.v_res = width == 720 ? 2 : width == 1280 ? 1 : 0;
    // Counts the picture bytes as well: 1000 bytes of data give 1072.
    h.fshlength = static_cast<uint32_t>(72 + pic.data.size());
    // The clock is split into whole seconds and the rest: 1500123 ms becomes 1500 and 123.
    h.time = static_cast<uint32_t>(ms / 1000);
    h.msec = static_cast<uint32_t>(ms % 1000);
    h.codec_type = 1;
    h.v_length = static_cast<uint32_t>(pic.data.size());
    h.vop_type = pic.key ? 1 : 0;
    h.fps = static_cast<uint32_t>(fps);
    h.fld_cnt = static_cast<uint32_t>(fld_cnt);
    h.fld_split = 1;
    h.gsensor_x = 0.01f * static_cast<float>(seq % 50);
    h.gsensor_y = -0.5f;
    h.gsensor_z = 1.0f;
    h.gps_speed = 42.5f;
    h.gps_latitude = 37.5665f;
    h.gps_longitude = 126.978f;
    h.gps_utc_time = h.time;
    return h;
}

std::vector<uint8_t> audio_record(long index) {
    std::vector<uint8_t> out(kAudioRecord);
    for (int i = 0; i < kAudioRecord / 2; ++i) {
        // Samples are numbered across records, so record 1 begins at sample 2048 and the tone runs
        // on without a jump where records are joined.
        long n = index * (kAudioRecord / 2) + i;
        auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * n / kAudioRate));
        // Low byte first, whatever the byte order of the host.
        out[2 * i] = static_cast<uint8_t>(s & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
    }
    return out;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    // An empty file has no data to hand to fwrite (a null pointer).
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fclose(f) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Reads to the end of the output before pclose, so a command that prints a lot cannot block on a
// full pipe. Gives -1 when the shell could not be started or did not exit normally.
int run(const std::string &cmd, std::string *out) {
    std::string full = cmd + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir(const char *tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + ".XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so it needs a writable copy ending in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

TempDir::~TempDir() {
    // DVR_KEEP_TEMP=1 keeps the files of a failing test for a look.
    if (getenv("DVR_KEEP_TEMP")) {
        fprintf(stderr, "kept %s\n", path.c_str());
        return;
    }
    // The error code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace fixture
