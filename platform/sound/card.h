// The board's sound card as its ALSA plugins and the board daemon share it.
//
// One file of the board folder (run/sound.state, /run/vboard/sound.state on
// the board) holds what the card is: the mixer's values by numid, the
// microphone's source, the faults of each direction and a table of the open
// streams. Every process that uses the card (the PCM and control plugins
// inside aplay, arecord, amixer or tracor, and the daemon for `vboard ctl`)
// maps it shared; single values are atomics, changes of several fields and
// the stream table take an flock of the file. Nothing else passes between
// them: each PCM stream paces, captures and records on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sound {

// Where the card's files are on the board (the daemon's and every program's view).
inline constexpr const char *kStatePath = "/run/vboard/sound.state";
inline constexpr const char *kMicPath = "/run/vboard/mic.pcm";
// The board folder's sound/ (what the speaker played, one WAV per stream).
inline constexpr const char *kSoundDir = "/run/vboard-sound";
// libasound finds card 0 by opening its control device and asking it for
// the card's information; on the board the preload opens this file in its
// place and answers that question (the card's controls are the plugin's).
inline constexpr const char *kControlDevice = "/dev/snd/controlC0";
inline constexpr const char *kControlStandIn = "/run/vboard/snd-controlC0";

struct Paths {
    std::string state = kStatePath;
    std::string mic = kMicPath;
    std::string sounds = kSoundDir;
};

// ---- the mixer ------------------------------------------------------------------------
enum class Role { none, speaker_volume, speaker_switch, mic_switch, adc };

struct Control {
    int numid;
    const char *name;
    bool boolean;  // a switch (0/1), else an integer
    int min, max;
    int boot;      // the value after a boot
    Role role;
    // An enumerated control's item names (min 0, max the last item), else
    // nullptr.
    const char *const *items = nullptr;
};
// The card's controls by numid (each with a fixed numid: amixer is called
// with them). The numids between are spare controls of the codec.
const std::vector<Control> &controls();
inline constexpr int kMaxNumid = 96;
// The control of a numid, or nullptr (a spare numid).
const Control *control(int numid);
// The last numid the card lists (the spares fill the numids below it).
int last_numid();

// ---- the microphone ---------------------------------------------------------------------
enum class MicKind : int32_t { off = 0, tone = 1, file = 2 };
inline constexpr int kMicFileRate = 22050;

// ---- faults ---------------------------------------------------------------------------------
enum Dir { kPlayback = 0, kCapture = 1 };

// ---- streams ---------------------------------------------------------------------------
inline constexpr int kMaxStreams = 16;
struct StreamInfo {
    int dir;
    int pid;
    std::string program;
    uint64_t frames;
    uint32_t xruns;
    int file_no;  // playback: its WAV (0 until it played)
    unsigned rate, channels;
};

// A WAV of the speaker: number and what was set when it began.
struct PlayedFile {
    int number = 0;
    std::string start;  // board time "YYYY-MM-DD HH:MM:SS.mmm"
    std::string format;
    std::string program;
    int volume = 0, switch_left = 0, switch_right = 0;
    double seconds = 0;
    int underruns = -1;  // -1: still playing
};

struct Shared;

class Card {
public:
    // Maps the card, creating it in its boot state when the file is new.
    static std::unique_ptr<Card> open(const Paths &paths = Paths{});
    ~Card();
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    const Paths &paths() const { return paths_; }

    // A boot: the mixer back to its boot values, the microphone off, no faults.
    void boot();

    int get(int numid) const;
    // False when the numid has no control or the value is out of its range.
    bool set(int numid, int value);
    // The capture gain the mixer gives now (0 muted, 1 unchanged).
    double capture_gain() const;

    // Microphone.
    void mic_off();
    void mic_tone(double hz, double dbfs);
    // The samples must already be in paths().mic.
    void mic_file(uint32_t frames, const std::string &name);
    // The source's sample (full scale 1.0) at a moment of the monotonic clock;
    // `file` holds the file's samples (the caller maps them).
    struct MicView {
        MicKind kind;
        double hz, amplitude;
        int64_t start_ns;
        uint32_t frames, generation;
    };
    MicView mic() const;
    std::string mic_name() const;

    // Faults.
    bool nodevice(int dir) const;
    bool busy(int dir) const;
    void set_nodevice(int dir, bool on);
    void set_busy(int dir, bool on);
    void request_xrun(int dir);
    bool take_xrun(int dir);  // true once per request
    void stall(int dir, int ms);
    // The stall interval of a direction (monotonic ns; end <= start: none).
    void stall_window(int dir, int64_t *start, int64_t *end) const;

    // Streams: a slot for an open stream (-1 when the table is full).
    int add_stream(int dir, unsigned rate, unsigned channels);
    void stream_progress(int slot, uint64_t frames, uint32_t xruns);
    void stream_file(int slot, int file_no);
    void remove_stream(int slot);
    std::vector<StreamInfo> streams() const;

    // A new WAV of the speaker: its descriptor (-1 on failure) and number.
    int new_wav(const std::string &format, unsigned rate, unsigned channels, const std::string &program, int *number);
    // Its underruns, when the stream closes.
    void wav_closed(int number, uint32_t underruns);
    std::vector<PlayedFile> played_files() const;

private:
    Card() = default;
    void lock() const;
    void unlock() const;
    Paths paths_;
    int fd_ = -1;
    Shared *s_ = nullptr;
};

// Monotonic clock in nanoseconds.
int64_t mono_ns();
// The program of this process (its command name).
std::string program_name();

}  // namespace sound
