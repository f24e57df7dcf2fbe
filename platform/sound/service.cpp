/*
 * Turns the board daemon's text commands into calls on one Card, and holds the helpers that store
 * a microphone file and write the ALSA configuration. ctl picks a handler by the first words of
 * the command; the handler reads or changes the card and fills the result's rc and out. start has
 * to open the card first, since until then ctl can only report that the state is not open. A
 * microphone file is decoded by read_wav, written beside the current one, renamed over it and only
 * then announced to the card.
 */
#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "wav.h"

namespace sound {

namespace {

// Indexed by a stream's dir and by the 0 and 1 of the fault loop in listing, so the order must
// match kPlayback and kCapture.
const char *kDirNames[] = {"playback", "capture"};

// Returns true although the arguments were wrong: false from ctl is kept for words this service
// does not handle. rc 2 marks bad usage, while fail sets 1 for a well-formed command that could
// not be carried out.
bool usage(board::CtlResult *r, const std::string &u) {
    r->rc = 2;
    r->out = "usage: " + u + "\n";
    return true;
}

bool fail(board::CtlResult *r, const std::string &why) {
    r->rc = 1;
    r->out = why + "\n";
    return true;
}

// Any other word gives -1, which fault tests with d >= 0.
int dir_of(const std::string &w) { return w == "playback" ? kPlayback : w == "capture" ? kCapture : -1; }

// Accepts text that is a number to its last character and lies within lo to hi, both included:
// "440" passes as a tone, "440Hz" stops at the H and fails. *out is written only on success.
bool number(const std::string &s, double lo, double hi, double *out) {
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    // end == s.c_str() catches empty or non-numeric text. The isfinite test is needed for "nan",
    // whose comparisons with lo and hi are both false and would let it through.
    if (end == s.c_str() || *end || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

class SoundService : public board::Service {
public:
    explicit SoundService(const Paths &p) : paths_(p) {}
    const char *name() const override { return "sound"; }

    // When the open fails card_ stays null and boot is skipped; ctl then answers each of its
    // commands with rc 1.
    void start() override {
        std::lock_guard<std::mutex> g(m_);
        card_ = Card::open(paths_);
        if (card_) card_->boot();
    }

    bool ctl(const std::vector<std::string> &a, board::CtlResult *r) override {
        if (a.empty() || (a[0] != "sound" && a[0] != "mixer" && a[0] != "mic")) return false;
        // Held for the whole command, so the handlers below rely on it and take no lock
        // themselves. The mutex is not recursive: a handler must not call ctl or start.
        std::lock_guard<std::mutex> g(m_);
        if (!card_) return fail(r, "sound: the card's state cannot be opened (" + paths_.state + ")");
        if (a[0] == "mixer") return a.size() == 1 ? mixer(r) : usage(r, "mixer");
        if (a[0] == "mic") return mic(a, r);
        if (a.size() == 1) return listing(r);
        if (a[1] == "fault") return fault(a, r);
        return usage(r, "sound | sound fault ...");
    }

    std::string help() const override {
        return "sound                           the speaker's WAV files, the open streams, the faults\n"
               "sound fault nodevice|busy playback|capture on|off\n"
               "                                ENODEV for opens and open streams / EBUSY for opens\n"
               "sound fault xrun playback|capture\n"
               "                                the next period runs under (playback) or over (capture)\n"
               "sound fault stall playback|capture MS\n"
               "                                the device moves no frame for MS ms\n"
               "mixer                           the codec's controls (numid=N NAME VALUE)\n"
               "mic [off | tone HZ [DBFS] | file WAV]\n"
               "                                the microphone's source (tone -12 dBFS unless told; WAV:\n"
               "                                16-bit PCM mono 22050 Hz, played once); alone: the source\n"
               "                                and the capture streams\n";
    }

private:
    bool mixer(board::CtlResult *r) {
        for (const auto &c : controls())
            r->out += "numid=" + std::to_string(c.numid) + " " + c.name + " " + std::to_string(card_->get(c.numid)) + "\n";
        return true;
    }

    bool listing(board::CtlResult *r) {
        char line[256];
        for (const auto &f : card_->played_files()) {
            snprintf(line, sizeof line, "%04d start=%s seconds=%.3f format=%s volume=%d switches=%d,%d program=%s\n",
                     f.number, f.start.c_str(), f.seconds, f.format.c_str(), f.volume, f.switch_left,
                     f.switch_right, f.program.c_str());
            r->out += line;
            // A negative count means there is none to show. Otherwise the line's newline is taken
            // off again so that the field lands on the same line.
            if (f.underruns >= 0) {
                r->out.pop_back();
                r->out += " underruns=" + std::to_string(f.underruns) + "\n";
            }
        }
        for (const auto &s : card_->streams()) {
            snprintf(line, sizeof line, "stream %s program=%s pid=%d frames=%llu %s=%u", kDirNames[s.dir],
                     s.program.c_str(), s.pid, static_cast<unsigned long long>(s.frames),
                     s.dir == kPlayback ? "underruns" : "overruns", s.xruns);
            r->out += line;
            // File number 0 stands for a stream without a recording.
            if (s.dir == kPlayback && s.file_no) {
                snprintf(line, sizeof line, " file=%04d", s.file_no);
                r->out += line;
            }
            r->out += "\n";
        }
        // Only the on/off faults are listed; a requested xrun or stall does not appear here.
        for (int d = 0; d < 2; ++d) {
            if (card_->nodevice(d)) r->out += std::string("fault nodevice ") + kDirNames[d] + "\n";
            if (card_->busy(d)) r->out += std::string("fault busy ") + kDirNames[d] + "\n";
        }
        return true;
    }

    bool fault(const std::vector<std::string> &a, board::CtlResult *r) {
        // The words are sound, fault, kind, direction, value. With fewer than four, a[3] does not
        // exist and d stays -1, so each form below falls through to the usage text.
        int d = a.size() >= 4 ? dir_of(a[3]) : -1;
        if (a.size() == 5 && d >= 0 && (a[2] == "nodevice" || a[2] == "busy") && (a[4] == "on" || a[4] == "off")) {
            if (a[2] == "nodevice")
                card_->set_nodevice(d, a[4] == "on");
            else
                card_->set_busy(d, a[4] == "on");
            return true;
        }
        if (a.size() == 4 && d >= 0 && a[2] == "xrun") {
            card_->request_xrun(d);
            return true;
        }
        double ms;
        if (a.size() == 5 && d >= 0 && a[2] == "stall") {
            // The upper bound keeps the conversion to int below in range; a fraction is dropped,
            // so 1.5 stalls for 1 ms.
            if (!number(a[4], 1, 600000, &ms)) return usage(r, "sound fault stall playback|capture MS (1 to 600000)");
            card_->stall(d, int(ms));
            return true;
        }
        return usage(r, "sound fault nodevice|busy playback|capture on|off | xrun playback|capture | "
                        "stall playback|capture MS");
    }

    bool mic(const std::vector<std::string> &a, board::CtlResult *r) {
        if (a.size() == 1) {
            r->out = "source " + card_->mic_name() + "\n";
            for (const auto &s : card_->streams()) {
                if (s.dir != kCapture) continue;
                r->out += "capture program=" + s.program + " pid=" + std::to_string(s.pid) +
                          " frames=" + std::to_string(s.frames) + " overruns=" + std::to_string(s.xruns) + "\n";
            }
            return true;
        }
        if (a[1] == "off" && a.size() == 2) {
            card_->mic_off();
            return true;
        }
        if (a[1] == "tone" && (a.size() == 3 || a.size() == 4)) {
            // The level keeps -12 unless a fourth word replaces it.
            double hz, dbfs = -12;
            if (!number(a[2], 1, 20000, &hz) || (a.size() == 4 && !number(a[3], -120, 0, &dbfs)))
                return usage(r, "mic tone HZ [DBFS] (1 to 20000 Hz, -120 to 0 dBFS)");
            card_->mic_tone(hz, dbfs);
            return true;
        }
        if (a[1] == "file" && a.size() == 3) {
            // The sound comes from the descriptor passed along with the command. a[2] is not
            // opened here; it serves as the source's name and in the error text.
            if (r->fds.empty()) return usage(r, "mic file WAV");
            std::string why;
            if (!set_mic_file(card_.get(), r->fds[0], a[2], &why)) return fail(r, "mic file " + a[2] + ": " + why);
            return true;
        }
        return usage(r, "mic [off | tone HZ [DBFS] | file WAV]");
    }

    Paths paths_;
    std::mutex m_;
    // Null before start and after a failed open, hence the check in ctl before any handler uses
    // it. Guarded by m_.
    std::unique_ptr<Card> card_;
};

}  // namespace

// Reads fd but does not close it. Each false return sets *why, and the source in use stays as it
// was.
bool set_mic_file(Card *card, int fd, const std::string &name, std::string *why) {
    WavData w;
    if (!read_wav(fd, &w, why)) return false;
    if (w.channels != 1 || w.rate != unsigned(kMicFileRate)) {
        *why = "the microphone takes 16-bit PCM mono 22050 Hz (this file: " + std::to_string(w.channels) +
               " channels at " + std::to_string(w.rate) + " Hz)";
        return false;
    }
    if (w.samples.empty()) {
        *why = "the file holds no samples";
        return false;
    }
    // The new file sits in the same directory, so rename stays on one file system and swaps it in
    // as one step; a reader opening path finds the old samples or the new, not a half-written mix.
    const std::string &path = card->paths().mic, tmp = path + ".new";
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Two bytes a sample: one second, 22050 samples, is 44100 bytes. A short write counts as
    // failure.
    size_t bytes = w.samples.size() * 2;
    bool ok = out >= 0 && write(out, w.samples.data(), bytes) == static_cast<ssize_t>(bytes);
    if (out >= 0) close(out);
    // Streams that map the old file keep it until they see the new one.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *why = "cannot store the samples in " + path;
        unlink(tmp.c_str());
        return false;
    }
    // Comes after the rename so that the count, in samples, describes the file already in place.
    card->mic_file(uint32_t(w.samples.size()), name);
    return true;
}

// With paths, each vboard entry carries the fields state, mic and sounds, the names
// read_plugin_conf accepts; it refuses unknown ones. Without paths the entries carry no fields.
std::string asound_conf(const std::string &plugin_dir, const Paths *paths) {
    std::string where;
    if (paths)
        where = " state \"" + paths->state + "\" mic \"" + paths->mic + "\" sounds \"" + paths->sounds + "\"";
    // The "!" makes an entry replace an earlier definition of that name instead of being merged
    // into it.
    return "# The board's sound card: the codec's PCM \"tcc\" and its controls, served by\n"
           "# the virtual board's ALSA plugins.\n"
           "pcm_type.vboard { lib \"" + plugin_dir + "/libasound_module_pcm_vboard.so\" }\n"
           "ctl_type.vboard { lib \"" + plugin_dir + "/libasound_module_ctl_vboard.so\" }\n"
           "pcm.tcc { type vboard" + where + " }\n"
           "ctl.tcc { type vboard" + where + " }\n"
           "pcm.!default { type plug slave.pcm \"tcc\" }\n"
           "ctl.!default { type vboard" + where + " }\n"
           "# Card 0 by its number (amixer -c 0 opens sysdefault:0, others hw:0) is\n"
           "# the same card; /dev/snd/controlC0 stands for it when libasound looks.\n"
           "ctl.!hw { @args [ CARD ] @args.CARD { type string default \"0\" } type vboard" + where + " }\n"
           "ctl.!sysdefault { @args [ CARD ] @args.CARD { type string default \"0\" } type vboard" + where + " }\n";
}

// The card is not opened here but in start.
std::unique_ptr<board::Service> make_service(const Paths &paths) { return std::make_unique<SoundService>(paths); }

}  // namespace sound
