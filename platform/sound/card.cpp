/*
 * Keeps the state of a simulated sound card in one file that several processes map at once: mixer
 * values, the microphone source, faults to inject and the running streams. Card::open maps that
 * file and fills it in when it is new or does not match; boot puts a used one back to its starting
 * values. Single integers are mostly read and written atomically without a lock, while changes
 * that span several fields hold an flock on the same file. Playback is kept beside it as numbered
 * WAV files with a text index: new_wav adds an "open" line, wav_closed a "close" line, and
 * played_files joins the two by number.
 */
#include "card.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "wav.h"

namespace sound {

namespace {

// Numids that stand where a Part expects them; the rest of the codec's
// controls are spares (listed, read-only, 0). A control is a row here.
// The microphone preamplifier's steps.
const char *const kBoostItems[] = {"Bypass", "+20db"};

// The table drives everything about controls: set takes its limits from here, open and boot their
// starting values, capture_gain its roles. Each numid is used unchecked as an index into
// Shared::values, so none may exceed kMaxNumid.
const std::vector<Control> kControls = {
    {12, "Headphone Playback Volume", false, 0, 31, 0, Role::none},
    {17, "Speaker Playback Volume", false, 0, 31, 0, Role::speaker_volume},
    {28, "Left Speaker Playback Switch", true, 0, 1, 0, Role::speaker_switch},
    {29, "Right Speaker Playback Switch", true, 0, 1, 0, Role::speaker_switch},
    // The microphones' paths to the output (simple elements 'MIC1' and
    // 'MIC2') and their boosts are kept and listed; the captured level
    // follows the capture switches and the ADC alone.
    {55, "MIC1 Playback Volume", false, 0, 31, 0, Role::none},
    {56, "MIC1 Playback Switch", true, 0, 1, 0, Role::none},
    {57, "MIC1 Boost", false, 0, 1, 0, Role::none, kBoostItems},
    {59, "MIC1 Capture Switch", true, 0, 1, 0, Role::mic_switch},
    {62, "MIC2 Playback Volume", false, 0, 31, 0, Role::none},
    {63, "MIC2 Playback Switch", true, 0, 1, 0, Role::none},
    {64, "MIC2 Boost", false, 0, 1, 0, Role::none, kBoostItems},
    {66, "MIC2 Capture Switch", true, 0, 1, 0, Role::mic_switch},
    // 127 is the codec's 0 dB, 0.5 dB a step, 0 mutes.
    {67, "ADC PCM Capture Volume", false, 0, 127, 127, Role::adc},
};

constexpr uint32_t kMagic = 0x534e4443;  // "CDNS"
constexpr uint32_t kVersion = 1;

// The shared fields are plain integers that other processes change at the same time; going through
// atomic_ref keeps a load or store from being torn or optimised away.
template <class T>
std::atomic_ref<T> at(T &v) {
    return std::atomic_ref<T>(v);
}

// Cuts a name that is too long and always terminates it, so readers can treat the array as a C
// string.
void copy_name(char *dst, size_t n, const std::string &src) {
    snprintf(dst, n, "%s", src.c_str());
}

// UTC, with the nanoseconds cut down to milliseconds, not rounded: 7999999 ns prints as .007.
std::string board_time_text() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    char buf[80];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
    return buf;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user. Zero and negative pids are excluded because kill would take them as
// process groups.
bool pid_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

// A slot counts as taken only while `used` is set and `pid` is alive, so a program that crashed
// does not hold its slot for ever. The pad brings `frames` to offset 32, a multiple of 8.
struct SharedStream {
    int32_t used, dir, pid, file_no;
    uint32_t rate, channels, xruns, pad;
    uint64_t frames;
    char program[32];
};

// The xrun field counts requests not yet taken; the stall times are CLOCK_MONOTONIC nanoseconds as
// mono_ns gives them.
struct SharedFault {
    int32_t nodevice, busy, xrun, pad;
    int64_t stall_start, stall_end;
};

// This is the layout of the state file itself, so it may hold no pointers and must be the same in
// every program that maps it. After a change of layout raise kVersion, or open will read old files
// with the new offsets. The fault array is indexed by direction, which must therefore be 0 or 1.
struct Shared {
    uint32_t magic, version;
    int32_t values[kMaxNumid + 1];
    int32_t mic_kind;
    uint32_t mic_frames, mic_generation, pad;
    double mic_hz, mic_amplitude;
    int64_t mic_start;
    char mic_name[128];
    SharedFault fault[2];
    SharedStream streams[kMaxStreams];
};

const std::vector<Control> &controls() { return kControls; }

const Control *control(int numid) {
    for (const auto &c : kControls)
        if (c.numid == numid) return &c;
    return nullptr;
}

// The highest numid in the table, 67 at present; it is not a count, as the numbers have gaps.
int last_numid() {
    int n = 0;
    for (const auto &c : kControls) n = std::max(n, c.numid);
    return n;
}

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kernel keeps this name to 15 characters, so it fits SharedStream::program uncut.
std::string program_name() {
    std::ifstream f("/proc/self/comm");
    std::string s;
    std::getline(f, s);
    return s.empty() ? "?" : s;
}

// Returns null on failure; the half-built Card then closes its descriptor in the destructor. An
// existing file with the right magic and version is left as it is, so a program that starts later
// sees the current settings.
std::unique_ptr<Card> Card::open(const Paths &paths) {
    int fd = ::open(paths.state.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::unique_ptr<Card> c(new Card);
    c->paths_ = paths;
    c->fd_ = fd;
    // Taken before the size is read: of two programs starting together, the second waits until the
    // first has sized and filled the file, and then finds it valid.
    c->lock();
    struct stat st;
    bool fresh = fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(Shared));
    // The file must be full length before it is mapped, since touching a mapped page beyond its
    // end raises SIGBUS.
    if (fresh && ftruncate(fd, sizeof(Shared)) != 0) {
        c->unlock();
        return nullptr;
    }
    void *m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        c->unlock();
        return nullptr;
    }
    c->s_ = static_cast<Shared *>(m);
    // Also catches a file that is long enough but has another layout; it is wiped and started
    // afresh.
    if (fresh || c->s_->magic != kMagic || c->s_->version != kVersion) {
        memset(c->s_, 0, sizeof(Shared));
        c->s_->magic = kMagic;
        c->s_->version = kVersion;
        for (const auto &k : kControls) c->s_->values[k.numid] = k.boot;
    }
    c->unlock();
    return c;
}

Card::~Card() {
    if (s_) munmap(s_, sizeof(Shared));
    if (fd_ >= 0) close(fd_);
}

// Excludes other programs, as each has its own open of the file. It does not nest: a second lock
// on the same descriptor succeeds at once and the first unlock releases it, so code that holds it
// must not call another locking method. A signal can interrupt the wait, hence the retry.
void Card::lock() const {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}
void Card::unlock() const { flock(fd_, LOCK_UN); }

// Puts the card back to its power-on state while other programs may have it mapped, so it stores
// field by field instead of clearing the whole block.
void Card::boot() {
    lock();
    for (int n = 0; n <= kMaxNumid; ++n) at(s_->values[n]).store(0);
    for (const auto &k : kControls) at(s_->values[k.numid]).store(k.boot);
    at(s_->mic_kind).store(int32_t(MicKind::off));
    s_->mic_name[0] = 0;
    for (auto &f : s_->fault) {
        at(f.nodevice).store(0);
        at(f.busy).store(0);
        at(f.xrun).store(0);
        at(f.stall_start).store(0);
        at(f.stall_end).store(0);
    }
    // The programs of the last boot are gone.
    for (auto &st : s_->streams) at(st.used).store(0);
    unlock();
}

// Out-of-range numids read as 0, and so do spares inside the range, because set refuses any numid
// that is not in the table.
int Card::get(int numid) const {
    if (numid < 0 || numid > kMaxNumid) return 0;
    return at(s_->values[numid]).load();
}

bool Card::set(int numid, int value) {
    const Control *c = control(numid);
    if (!c || value < c->min || value > c->max) return false;
    at(s_->values[numid]).store(value);
    return true;
}

// Returns a linear factor for the samples, 0 to 1. Both capture switches must be on, or the result
// is 0.
double Card::capture_gain() const {
    double gain = 1.0;
    for (const auto &c : kControls) {
        int v = get(c.numid);
        if (c.role == Role::mic_switch && v == 0) return 0.0;
        if (c.role == Role::adc) {
            if (v <= 0) return 0.0;
            // Half a decibel for each step below the maximum: at 87 that is 40 steps, 20 dB down,
            // a factor of 0.1.
            gain *= std::pow(10.0, -(c.max - v) * 0.5 / 20.0);
        }
    }
    return gain;
}

void Card::mic_off() {
    lock();
    at(s_->mic_kind).store(int32_t(MicKind::off));
    s_->mic_name[0] = 0;
    // The generation goes up with each change of source, so a reader can tell a new source from
    // the same one even when the other fields are equal.
    ++s_->mic_generation;
    unlock();
}

// The level is relative to full scale and stored as a linear amplitude: 0 dBFS becomes 1.0 and -20
// dBFS becomes 0.1.
void Card::mic_tone(double hz, double dbfs) {
    lock();
    s_->mic_hz = hz;
    s_->mic_amplitude = std::pow(10.0, dbfs / 20.0);
    s_->mic_start = mono_ns();
    char name[128];
    snprintf(name, sizeof name, "tone %g Hz %.1f dBFS", hz, dbfs);
    copy_name(s_->mic_name, sizeof s_->mic_name, name);
    ++s_->mic_generation;
    at(s_->mic_kind).store(int32_t(MicKind::tone));
    unlock();
}

// Records only the length, start time and label of the source; the samples themselves do not pass
// through here.
void Card::mic_file(uint32_t frames, const std::string &name) {
    lock();
    s_->mic_frames = frames;
    s_->mic_start = mono_ns();
    copy_name(s_->mic_name, sizeof s_->mic_name, "file " + name + " (" + std::to_string(frames) + " frames)");
    ++s_->mic_generation;
    at(s_->mic_kind).store(int32_t(MicKind::file));
    unlock();
}

// Copies all fields under the lock, so the result never mixes two sources.
Card::MicView Card::mic() const {
    lock();
    MicView v{MicKind(at(s_->mic_kind).load()), s_->mic_hz, s_->mic_amplitude, s_->mic_start, s_->mic_frames,
              s_->mic_generation};
    unlock();
    return v;
}

std::string Card::mic_name() const {
    lock();
    std::string n = at(s_->mic_kind).load() == int32_t(MicKind::off) ? "off" : s_->mic_name;
    unlock();
    return n;
}

bool Card::nodevice(int dir) const { return at(s_->fault[dir].nodevice).load() != 0; }
bool Card::busy(int dir) const { return at(s_->fault[dir].busy).load() != 0; }
void Card::set_nodevice(int dir, bool on) { at(s_->fault[dir].nodevice).store(on); }
void Card::set_busy(int dir, bool on) { at(s_->fault[dir].busy).store(on); }
// Requests add up: two calls make two later take_xrun calls return true.
void Card::request_xrun(int dir) { at(s_->fault[dir].xrun).fetch_add(1); }

// Takes one request, if there is one. A failed exchange reloads v, so when another program takes
// the last request first, v drops to 0, the loop ends and the answer is false. On success v still
// holds the count from before the decrement.
bool Card::take_xrun(int dir) {
    auto x = at(s_->fault[dir].xrun);
    int v = x.load();
    while (v > 0 && !x.compare_exchange_weak(v, v - 1)) {
    }
    return v > 0;
}

// The stall starts now and lasts `ms`: 250 puts the end 250000000 ns after the start. A new call
// replaces the earlier window.
void Card::stall(int dir, int ms) {
    lock();
    int64_t now = mono_ns();
    at(s_->fault[dir].stall_start).store(now);
    at(s_->fault[dir].stall_end).store(now + int64_t(ms) * 1000000);
    unlock();
}

void Card::stall_window(int dir, int64_t *start, int64_t *end) const {
    *start = at(s_->fault[dir].stall_start).load();
    *end = at(s_->fault[dir].stall_end).load();
}

// Returns the slot to pass to the other stream calls, or -1 when all are held by living programs.
// Those calls ignore -1, so a caller can go on without being listed.
int Card::add_stream(int dir, unsigned rate, unsigned channels) {
    lock();
    int slot = -1;
    for (int i = 0; i < kMaxStreams && slot < 0; ++i) {
        SharedStream &st = s_->streams[i];
        // A slot whose owner has died is taken over here; nothing else clears it except boot.
        if (!at(st.used).load() || !pid_alive(st.pid)) slot = i;
    }
    if (slot >= 0) {
        SharedStream &st = s_->streams[slot];
        st.dir = dir;
        st.pid = getpid();
        st.rate = rate;
        st.channels = channels;
        at(st.file_no).store(0);
        at(st.frames).store(0);
        at(st.xruns).store(0);
        copy_name(st.program, sizeof st.program, program_name());
        at(st.used).store(1);
    }
    unlock();
    return slot;
}

void Card::stream_progress(int slot, uint64_t frames, uint32_t xruns) {
    if (slot < 0 || slot >= kMaxStreams) return;
    at(s_->streams[slot].frames).store(frames);
    at(s_->streams[slot].xruns).store(xruns);
}

void Card::stream_file(int slot, int file_no) {
    if (slot >= 0 && slot < kMaxStreams) at(s_->streams[slot].file_no).store(file_no);
}

void Card::remove_stream(int slot) {
    if (slot < 0 || slot >= kMaxStreams) return;
    lock();
    at(s_->streams[slot].used).store(0);
    unlock();
}

// Leaves out streams of dead programs without freeing their slots.
std::vector<StreamInfo> Card::streams() const {
    std::vector<StreamInfo> out;
    lock();
    for (auto &st : s_->streams) {
        if (!at(st.used).load() || !pid_alive(st.pid)) continue;
        out.push_back({st.dir, st.pid, st.program, at(st.frames).load(), at(st.xruns).load(),
                       at(st.file_no).load(), st.rate, st.channels});
    }
    unlock();
    return out;
}

namespace {

std::string wav_name(const std::string &dir, int n) {
    char buf[32];
    snprintf(buf, sizeof buf, "/%04d.wav", n);
    return dir + buf;
}

// Only names of exactly eight characters count, four digits and ".wav": "0012.wav" gives 12. A
// missing or empty directory gives 0, so numbering starts at 1.
int highest_wav(const std::string &dir) {
    int high = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        int n = 0;
        char tail[8] = {};
        if (strlen(e->d_name) == 8 && sscanf(e->d_name, "%4d%7s", &n, tail) == 2 && strcmp(tail, ".wav") == 0)
            high = std::max(high, n);
    }
    closedir(d);
    return high;
}

// The line goes out in a single append, and both callers hold the card lock, so lines from
// different programs do not mix. Failure is ignored: playback goes on without the entry.
void append_index(const std::string &dir, const std::string &line) {
    int fd = ::open((dir + "/index").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t r = write(fd, line.data(), line.size());
    (void)r;
    close(fd);
}

// Keeps empty fields and returns at least one, so the number of fields is the number of tabs plus
// one; played_files tells its records apart by that.
std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> f;
    std::string cur;
    for (char ch : line) {
        if (ch == '\t') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    f.push_back(cur);
    return f;
}

}  // namespace

// Returns an open descriptor that the caller must close, or -1, in which case *number is not set.
// The index line also keeps the speaker volume and both switches as they were at the start.
int Card::new_wav(const std::string &format, unsigned rate, unsigned channels, const std::string &program,
                  int *number) {
    mkdir(paths_.sounds.c_str(), 0755);
    lock();
    // Numbered on from the files already there, so across boots too.
    int n = highest_wav(paths_.sounds) + 1, fd = -1;
    // O_EXCL makes sure no existing recording is overwritten; a number already taken just moves on
    // to the next, while any other error ends the search. The step also runs after a success, so
    // with 0007.wav as the highest, 8 is opened, n ends at 9 and the number is n - 1.
    for (int tries = 0; tries < 100 && fd < 0; ++tries, ++n) {
        fd = ::open(wav_name(paths_.sounds, n).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) {
        *number = n - 1;
        std::string line = "open\t" + std::to_string(*number) + "\t" + board_time_text() + "\t" + format + "\t" +
                           program + "\t" + std::to_string(get(17)) + "\t" + std::to_string(get(28)) + "\t" +
                           std::to_string(get(29)) + "\n";
        append_index(paths_.sounds, line);
        // The writer gets a duplicate, so fd stays open for the caller whatever happens to the
        // writer's own descriptor. Both share one file offset, so fd continues where the header
        // ends.
        WavWriter header(dup(fd), rate, channels);
    }
    unlock();
    return fd;
}

void Card::wav_closed(int number, uint32_t underruns) {
    lock();
    append_index(paths_.sounds, "close\t" + std::to_string(number) + "\t" + std::to_string(underruns) + "\n");
    unlock();
}

// Rebuilds the list from the index; the map sorts it by number and a later "open" line for the
// same number replaces the earlier one. Lines with another field count are skipped, and so is a
// "close" without its "open". A file still playing simply has no "close" line yet.
std::vector<PlayedFile> Card::played_files() const {
    std::map<int, PlayedFile> files;
    lock();
    std::ifstream f(paths_.sounds + "/index");
    for (std::string line; std::getline(f, line);) {
        auto v = split_tabs(line);
        if (v.size() == 8 && v[0] == "open") {
            PlayedFile p;
            p.number = atoi(v[1].c_str());
            p.start = v[2];
            p.format = v[3];
            p.program = v[4];
            p.volume = atoi(v[5].c_str());
            p.switch_left = atoi(v[6].c_str());
            p.switch_right = atoi(v[7].c_str());
            files[p.number] = p;
        } else if (v.size() == 3 && v[0] == "close") {
            auto it = files.find(atoi(v[1].c_str()));
            if (it != files.end()) it->second.underruns = atoi(v[2].c_str());
        }
    }
    unlock();
    std::vector<PlayedFile> out;
    for (auto &kv : files) {
        // The length comes from the WAV file itself and is read after the lock is released, so a
        // long list does not hold up other programs.
        kv.second.seconds = wav_seconds(wav_name(paths_.sounds, kv.first));
        out.push_back(kv.second);
    }
    return out;
}

}  // namespace sound
