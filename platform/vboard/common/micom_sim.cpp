/*
 * Plays a micom at the far end of two serial ports: bytes go in with their arrival times, and
 * replies, log lines and requested actions come out in Output. received only queues bytes; process
 * cuts packets off the front of each queue and acts on them through status_link, packet_link or
 * bootloader, and deadline tells when to call process again if nothing more arrives. The
 * bootloader flag in State decides which handler owns the packet port, and the bootloader's frames
 * change Flash. Handlers log a packet before dropping it, because rx_line reads the queue.
 */
#include "micom_sim.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shared/micom_packets.h"

namespace micom {

const char *const kPortNames[2] = {"ttyTCC2", "ttyTCC3"};

namespace {

constexpr double kPartial = 0.5;    // a packet's bytes come closer than this
// A frame also begins with STX, so a lone one has to wait this long before it can be answered as a
// probe.
constexpr double kProbeGap = 0.02;  // a lone STX followed by nothing is a probe
constexpr double kStrayGap = 0.05;  // stray bytes are logged once they stop coming

const uint8_t kIdentification[] = {0x5A, 0x00, 0x5A, 0x00, 0x4B};
const uint8_t kCrcErrorReply[] = {0x5A, 0xE0, 0x00, 0x00, 0xC5};

// Puts a DLE before a byte that would otherwise read as framing. The frame's own STX and ETX are
// added without this.
void escaped(uint8_t b, std::vector<uint8_t> *out) {
    if (b == BOOT_STX || b == BOOT_ETX || b == BOOT_DLE) out->push_back(BOOT_DLE);
    out->push_back(b);
}

// The bootloader's answer to a command: its frame, or (fault) one whose CRC
// is wrong.
std::vector<uint8_t> answer(uint8_t cmd, bool bad_crc) {
    uint16_t crc = boot_crc16(&cmd, 1);
    // Flips one bit in each CRC byte before escaping: the frame stays well formed and only its CRC
    // is wrong.
    if (bad_crc) crc ^= 0x0101;
    std::vector<uint8_t> out{BOOT_STX};
    escaped(cmd, &out);
    escaped(static_cast<uint8_t>(crc), &out);
    escaped(static_cast<uint8_t>(crc >> 8), &out);
    out.push_back(BOOT_ETX);
    return out;
}

// Uses up one of a counted number of faults still to be played; a count of 0 or below plays none.
// The counts live in State, so callers set state_changed after a true result.
bool take(int *count) {
    if (*count <= 0) return false;
    --*count;
    return true;
}

}  // namespace

std::string hex_bytes(const uint8_t *b, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// ---- state ------------------------------------------------------------------------
std::string State::save() const {
    std::ostringstream o;
    o << "power " << power << "\nacc " << acc << "\ndc " << dc << "\nvoltage " << voltage_mv << "\ntemp " << temp_c
      << "\nsilent " << silent << "\nkey " << key << "\nmajor " << major << "\nminor " << minor << "\nversion_after "
      << version_after << "\nbootloader " << bootloader << "\nplugged " << plugged << "\nwatchdog " << watchdog_s
      << "\npolls " << polls << "\nresets " << resets << "\npower_offs " << power_offs << "\nboot_silent "
      << boot_silent << "\nboot_bad_answer " << boot_bad_answer << "\ncrc_reply " << crc_reply << "\n";
    return o.str();
}

void State::load(const std::string &text) {
    std::istringstream in(text);
    std::string k;
    double v;
    // Order does not matter, unknown names are skipped and names not present keep their values. A
    // value that is not a number ends the loop, so the pairs after it are not read.
    while (in >> k >> v) {
        if (k == "power") power = v != 0;
        else if (k == "acc") acc = v != 0;
        else if (k == "dc") dc = v != 0;
        else if (k == "voltage") voltage_mv = int(v);
        else if (k == "temp") temp_c = v;
        else if (k == "silent") silent = v != 0;
        else if (k == "key") key = v != 0;
        else if (k == "major") major = int(v);
        else if (k == "minor") minor = int(v);
        else if (k == "version_after") version_after = v;
        else if (k == "bootloader") bootloader = v != 0;
        else if (k == "plugged") plugged = v != 0;
        else if (k == "watchdog") watchdog_s = int(v);
        else if (k == "polls") polls = long(v);
        else if (k == "resets") resets = long(v);
        else if (k == "power_offs") power_offs = long(v);
        else if (k == "boot_silent") boot_silent = int(v);
        else if (k == "boot_bad_answer") boot_bad_answer = int(v);
        else if (k == "crc_reply") crc_reply = int(v);
    }
}

// ---- flash ---------------------------------------------------------------------------
Flash::Flash() { w_.fill(0x3FFF); }

Flash Flash::factory() {
    // A small application that loops, with its reset vector moved into the
    // bootloader's remap as the upgrade leaves it, and the bootloader's rows.
    Flash f;
    const uint16_t app[] = {0x3180, 0x2803, 0x0000, 0x2803};
    for (unsigned i = 0; i < 4; ++i) f.w_[i] = app[i];
    f.w_[0x0E3B] = 0x018A;
    // The first two words must be copied before they are overwritten below.
    f.w_[0x0E3C] = f.w_[0];
    f.w_[0x0E3D] = f.w_[1];
    f.w_[0] = 0x300E;
    f.w_[1] = 0x008A;
    f.w_[2] = 0x2E43;
    // A fixed pattern between 0x2000 and 0x27FF, so no bootloader word looks erased (0x3FFF) and
    // repeated calls give the same image.
    for (unsigned i = kBootloader; i < kWords; ++i) f.w_[i] = static_cast<uint16_t>(0x2000 | ((i * 37u) & 0x07FF));
    return f;
}

std::vector<uint8_t> Flash::bytes() const {
    std::vector<uint8_t> b(kWords * 2);
    for (unsigned i = 0; i < kWords; ++i) {
        // Low byte first: 0x2803 becomes 03 28. set_bytes expects the same order.
        b[2 * i] = static_cast<uint8_t>(w_[i]);
        b[2 * i + 1] = static_cast<uint8_t>(w_[i] >> 8);
    }
    return b;
}

bool Flash::set_bytes(const std::vector<uint8_t> &b) {
    if (b.size() != kWords * 2) return false;
    for (unsigned i = 0; i < kWords; ++i) w_[i] = static_cast<uint16_t>((b[2 * i] | b[2 * i + 1] << 8) & 0x3FFF);
    return true;
}

// Rows are erased downwards from the one that holds `word`: a word in row 5 with 3 rows clears
// rows 5, 4 and 3. The count stops at row 0, and rows from kBootloader up are passed over while
// lower ones are still erased.
void Flash::erase_rows(unsigned word, unsigned rows) {
    for (unsigned i = 0; i < rows && i <= word / kRowWords; ++i) {
        unsigned base = (word / kRowWords - i) * kRowWords;
        if (base >= kBootloader) continue;
        for (unsigned k = 0; k < kRowWords; ++k) w_[base + k] = 0x3FFF;
    }
}

// Programming can only clear bits, so a word has to be erased before it can take any new value:
// 0x3FFF takes 0x2803 exactly, but writing 0x3180 over that leaves 0x2000. Words from kBootloader
// up are ignored.
void Flash::program(unsigned word, const uint16_t *words, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (word + i < kBootloader) w_[word + i] &= words[i] & 0x3FFF;
}

void Flash::erase_application() {
    for (unsigned i = 0; i < kAppWords; ++i) w_[i] = 0x3FFF;
}

bool Flash::application_erased() const {
    for (unsigned i = 0; i < kAppWords; ++i)
        if (w_[i] != 0x3FFF) return false;
    return true;
}

std::string Flash::intel_hex() const {
    std::string out = ":020000040000FA\n";
    std::vector<uint8_t> b = bytes();
    char line[64];
    for (unsigned at = 0; at < b.size(); at += 16) {
        // The address counts bytes, twice the word address. The checksum brings the sum of the
        // record's bytes to a multiple of 256; eight erased words at 0 already sum to 2560, so
        // theirs is 00, which needs the last mask below.
        unsigned sum = 16 + (at >> 8) + (at & 0xFF);
        int k = snprintf(line, sizeof line, ":10%04X00", at);
        for (unsigned i = 0; i < 16; ++i) {
            sum += b[at + i];
            k += snprintf(line + k, sizeof line - static_cast<size_t>(k), "%02X", b[at + i]);
        }
        snprintf(line + k, sizeof line - static_cast<size_t>(k), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += line;
    }
    return out + ":00000001FF\n";
}

// ---- status frame values ----------------------------------------------------------------
uint16_t raw_temperature(double c) {
    // 25 degrees gives 800 steps, shifted to 0x1900. The cap keeps the top bit clear, since values
    // below zero have it set.
    if (c >= 0) {
        long n = std::lround(c / 0.03125);
        return static_cast<uint16_t>(std::min(n, 0x0FFFL) << 3);
    }
    // below zero the micom sends the inverse of (degrees / 0.03124 - 1) << 3
    long m = std::max(1L, std::min(std::lround(-c / 0.03124), 0x1000L));
    // Ten below zero gives 320 steps: 319 << 3 is 0x09F8 and its inverse is 0xF607. The limits
    // keep the result between 0xFFFF, just below zero, and 0x8007.
    return static_cast<uint16_t>(~((m - 1) << 3) & 0xFFFF);
}

// 12000 mV gives (12 - 0.94) / 0.02944, about 375.7, sent as 376. Below 0.94 V the result stays 0
// instead of wrapping.
uint16_t raw_voltage(int mv) {
    long r = std::lround((mv / 1000.0 - 0.94) / 0.02944);
    return static_cast<uint16_t>(std::max(0L, std::min(r, 0xFFFFL)));
}

// ---- the two links --------------------------------------------------------------------
std::string Micom::rx_line(Port p, size_t n, const std::string &name) const {
    // Shows the first `n` bytes of the queue and the time from the first to the last of them; `n`
    // must be at least 1 and no more than the queue holds.
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i) b.push_back(in_[p][i].v);
    long span = std::lround((in_[p][n - 1].t - in_[p][0].t) * 1000);
    return std::string(kPortNames[p]) + " rx " + hex_bytes(b.data(), n) + " " + name + " " + std::to_string(span) + "ms";
}

void Micom::tx(Port p, std::vector<uint8_t> b, const std::string &name, Output *out) {
    out->log.push_back(std::string(kPortNames[p]) + " tx " + hex_bytes(b.data(), b.size()) + " " + name);
    out->tx.push_back({p, std::move(b)});
}

void Micom::status_frame(Output *out) {
    uint8_t st = static_cast<uint8_t>((s_->acc ? M3_STATUS_ACC : 0) | (s_->dc ? M3_STATUS_DC : 0) |
                                      (s_->key ? M3_STATUS_KEY : 0));
    uint16_t t = raw_temperature(s_->temp_c), v = raw_voltage(s_->voltage_mv);
    std::vector<uint8_t> f = {M3_STATUS_HEAD, st, uint8_t(t >> 8), uint8_t(t), uint8_t(v >> 8), uint8_t(v), 0};
    f[6] = m3_sum(f.data(), 6);
    if (s_->key) {
        s_->key = false;  // one press, one frame
        out->state_changed = true;
    }
    tx(kStatusPort, std::move(f), "status", out);
}

// A run of bytes that are no packet's start: logged once they stop coming.
// True when it was logged (and dropped).
static bool stray_run(std::deque<Micom::Byte> &q, uint8_t start, double now, size_t *n) {
    *n = 1;
    while (*n < q.size() && q[*n].v != start) ++*n;
    // A start byte further on ends the run at once; otherwise it may still be growing and waits
    // until kStrayGap after its last byte.
    return *n < q.size() || now - q.back().t >= kStrayGap;
}

// Returns 1 when a whole packet is at the front, 0 when the caller must wait, and -1 when stray
// bytes were dropped and the front should be looked at again. The queue must not be empty.
int Micom::front_packet(Port p, uint8_t head, size_t size, double now, Output *out) {
    auto &q = in_[p];
    size_t n;
    if (q[0].v != head) {
        if (!stray_run(q, head, now, &n)) return 0;
        out->log.push_back(rx_line(p, n, "stray"));
        drop(p, n);
        return -1;
    }
    if (q.size() >= size) return 1;
    // The age counts from the first byte, so a slow trickle does not keep an unfinished packet
    // alive.
    if (now - q[0].t < kPartial) return 0;
    out->log.push_back(rx_line(p, q.size(), "stray"));
    drop(p, q.size());
    return -1;
}

void Micom::status_link(double now, bool ok, const std::string &settings, Output *out) {
    auto &q = in_[kStatusPort];
    while (!q.empty()) {
        int front = front_packet(kStatusPort, M3_TX_HEAD, sizeof(M3TxPacket), now, out);
        if (front == 0) return;
        if (front < 0) continue;
        uint8_t b[4] = {q[0].v, q[1].v, q[2].v, q[3].v};
        if (m3_sum(b, 3) != b[3]) {
            out->log.push_back(rx_line(kStatusPort, 4, "bad-checksum"));
            drop(kStatusPort, 4);
            continue;
        }
        static const char *const kNames[] = {"unknown", "poll",  "reset",   "power-off", "watchdog",
                                             "heat",    "unknown", "unknown", "version"};
        std::string name = b[1] < 9 ? kNames[b[1]] : "unknown";
        if (b[1] == M3_CMD_WATCHDOG) name += " " + std::to_string(b[2]) + "s";
        // Read before the drop: last_valid_ gets the time the packet's last byte came, not the
        // time it was handled.
        double at = q[3].t;
        if (!ok) {
            out->log.push_back(rx_line(kStatusPort, 4, name + " mismatch " + settings));
            drop(kStatusPort, 4);
            continue;
        }
        if (s_->bootloader) {
            // the application is not running: nobody hears the status link
            out->log.push_back(rx_line(kStatusPort, 4, name + " unanswered bootloader"));
            drop(kStatusPort, 4);
            continue;
        }
        out->log.push_back(rx_line(kStatusPort, 4, name));
        drop(kStatusPort, 4);
        last_valid_ = at;
        switch (b[1]) {
        case M3_CMD_POLL:
            ++s_->polls;
            out->state_changed = true;
            if (!s_->silent) status_frame(out);
            break;
        case M3_CMD_RESET: out->actions.push_back(Action::reset); break;
        case M3_CMD_POWEROFF: out->actions.push_back(Action::power_off); break;
        case M3_CMD_HEAT_POWEROFF: out->actions.push_back(Action::heat); break;
        case M3_CMD_WATCHDOG:
            s_->watchdog_s = b[2];
            out->state_changed = true;
            out->actions.push_back(Action::watchdog);
            break;
        case M3_CMD_VERSION: {
            if (s_->version_after < 0 || s_->silent) break;
            // The wait runs from the first version request, not the latest: with version_after 2,
            // requests at 10.0 and 11.0 get nothing and one at 12.0 is answered.
            if (version_asked_ < 0) version_asked_ = now;
            if (now - version_asked_ < s_->version_after) break;
            std::vector<uint8_t> f = {M3_STATUS_HEAD, M3_STATUS_VERSION, uint8_t(s_->major), uint8_t(s_->minor), 0, 0, 0};
            f[6] = m3_sum(f.data(), 6);
            tx(kStatusPort, std::move(f), "version", out);
            break;
        }
        default: break;
        }
    }
}

void Micom::packet_link(double now, bool ok, const std::string &settings, Output *out) {
    auto &q = in_[kPacketPort];
    // The flag is looked at again for each packet, because a reboot packet sets it and the bytes
    // behind it belong to the bootloader.
    while (!q.empty() && !s_->bootloader) {
        int front = front_packet(kPacketPort, UME_PACKET_HEAD, UME_PACKET_SIZE, now, out);
        if (front == 0) return;
        if (front < 0) continue;
        uint8_t b[5] = {q[0].v, q[1].v, q[2].v, q[3].v, q[4].v};
        // Tested before the CRC, so a packet sent with wrong line settings gets no crc-error
        // reply.
        if (!ok) {
            out->log.push_back(rx_line(kPacketPort, 5, "mismatch " + settings));
            drop(kPacketPort, 5);
            continue;
        }
        if (ume_packet_crc(b) != b[4]) {
            out->log.push_back(rx_line(kPacketPort, 5, "bad-checksum"));
            drop(kPacketPort, 5);
            tx(kPacketPort, {std::begin(kCrcErrorReply), std::end(kCrcErrorReply)}, "crc-error", out);
            continue;
        }
        uint16_t type = static_cast<uint16_t>(b[0] << 8 | b[1]);
        switch (type) {
        case UME_GET_IDENTIFICATION:
            out->log.push_back(rx_line(kPacketPort, 5, "identification"));
            // While crc_reply is above 0, a good request is answered as if its CRC had been wrong,
            // using up one count each time.
            if (take(&s_->crc_reply)) {
                out->state_changed = true;
                tx(kPacketPort, {std::begin(kCrcErrorReply), std::end(kCrcErrorReply)}, "crc-error", out);
            } else {
                tx(kPacketPort, {std::begin(kIdentification), std::end(kIdentification)}, "identification", out);
            }
            break;
        case UME_MICOM_REBOOT:
            out->log.push_back(rx_line(kPacketPort, 5, "reboot"));
            s_->bootloader = true;
            out->state_changed = true;
            out->log.push_back("event bootloader");
            break;
        case UME_SOC_WAKEUP_TEMPERATURE: {
            out->log.push_back(rx_line(kPacketPort, 5, "wakeup-temperature"));
            std::vector<uint8_t> r = {b[0], b[1], b[2], 0, 0};
            r[4] = ume_packet_crc(r.data());
            tx(kPacketPort, std::move(r), "wakeup-temperature", out);
            break;
        }
        case UME_WDT_STOP:
            out->log.push_back(rx_line(kPacketPort, 5, "wdt-stop"));
            s_->watchdog_s = 0;
            out->state_changed = true;
            break;
        default: out->log.push_back(rx_line(kPacketPort, 5, "unknown")); break;
        }
        // Dropped last, after the log lines were made from it; this also takes a reboot packet
        // away before the bootloader reads the queue.
        drop(kPacketPort, 5);
    }
}

// Carries out one payload, which must not be empty, and leaves any answer in pending_answer_ and
// any event in pending_event_ so that bootloader can log the frame first. Erase and write are
// answered; run and unknown commands are not.
void Micom::boot_frame(const std::vector<uint8_t> &p, Output *out, std::string *name) {
    char text[48];
    uint8_t cmd = p[0];
    unsigned word = p.size() >= 3 ? unsigned(p[1] | p[2] << 8) : 0;
    if (cmd == BOOT_ERASE_FLASH && p.size() == 6) {
        f_->erase_rows(word, p[5]);
        snprintf(text, sizeof text, "boot-erase %04X %u", word, p[5]);
    } else if (cmd == BOOT_WRITE_FLASH && p.size() >= 6 && p.size() == 6 + 64u * p[5]) {
        // The sixth byte counts blocks of 64 bytes, and the length has to match: one block makes a
        // 70-byte payload with 32 words, low byte first.
        std::vector<uint16_t> words;
        for (size_t i = 6; i + 1 < p.size(); i += 2) words.push_back(static_cast<uint16_t>(p[i] | p[i + 1] << 8));
        f_->program(word, words.data(), static_cast<unsigned>(words.size()));
        snprintf(text, sizeof text, "boot-write %04X", word);
    } else if (cmd == BOOT_RUN_APP && p.size() == 1) {
        *name = "boot-run";
        // an erased application area leaves the micom in its bootloader
        if (!f_->application_erased()) {
            s_->bootloader = false;
            out->state_changed = true;
            pending_event_ = "event application";
        }
        return;
    } else {
        snprintf(text, sizeof text, "boot-unknown %02X", cmd);
        *name = text;
        return;
    }
    *name = text;
    out->flash_changed = true;
    // The flash has been changed by now; this fault spoils only the answer.
    bool bad = take(&s_->boot_bad_answer);
    if (bad) out->state_changed = true;
    // the answer follows the frame's log line
    pending_answer_ = answer(cmd, bad);
}

void Micom::bootloader(double now, bool ok, const std::string &settings, Output *out) {
    auto &q = in_[kPacketPort];
    while (!q.empty() && s_->bootloader) {
        size_t n;
        if (q[0].v != BOOT_STX) {
            if (!stray_run(q, BOOT_STX, now, &n)) return;
            out->log.push_back(rx_line(kPacketPort, n, "stray"));
            drop(kPacketPort, n);
            continue;
        }
        if (q.size() == 1) {
            if (now - q[0].t < kProbeGap) return;
            // Settings come first, so a mismatched probe does not use up a count of boot_silent,
            // which probes and frames share.
            if (!ok) {
                out->log.push_back(rx_line(kPacketPort, 1, "boot-probe mismatch " + settings));
            } else if (take(&s_->boot_silent)) {
                out->state_changed = true;
                out->log.push_back(rx_line(kPacketPort, 1, "boot-probe unanswered"));
            } else {
                out->log.push_back(rx_line(kPacketPort, 1, "boot-probe"));
                tx(kPacketPort, {BOOT_STX}, "boot-probe", out);
            }
            drop(kPacketPort, 1);
            continue;
        }
        std::vector<uint8_t> bytes;
        for (const Byte &b : q) bytes.push_back(b.v);
        uint8_t payload[BOOT_FRAME_MAX];
        size_t plen = 0, used = 0;
        int st = boot_frame_parse(bytes.data(), bytes.size(), payload, sizeof payload, &plen, &used);
        if (st == 0) {
            // An unfinished frame gets kPartial from its first byte; after that everything waiting
            // is dropped as a bad frame.
            if (now - q[0].t < kPartial) return;
            used = q.size();
        }
        if (st <= 0) {
            out->log.push_back(rx_line(kPacketPort, used, "bad-frame"));
            drop(kPacketPort, used);
            continue;
        }
        if (!ok) {
            out->log.push_back(rx_line(kPacketPort, used, "mismatch " + settings));
        } else if (take(&s_->boot_silent)) {
            // boot_frame is not called here, so an unanswered frame leaves the flash as it was,
            // unlike one with a spoilt answer.
            out->state_changed = true;
            out->log.push_back(rx_line(kPacketPort, used, "boot-frame unanswered"));
        } else {
            std::string name;
            pending_answer_.clear();
            boot_frame(std::vector<uint8_t>(payload, payload + plen), out, &name);
            out->log.push_back(rx_line(kPacketPort, used, name));
            if (!pending_answer_.empty()) tx(kPacketPort, std::move(pending_answer_), "boot-answer", out);
            pending_answer_.clear();
            if (!pending_event_.empty()) out->log.push_back(pending_event_);
            pending_event_.clear();
        }
        drop(kPacketPort, used);
    }
}

// All `n` bytes get the same time, which must be on the clock that process gets as `now`. Nothing
// is handled until process runs.
void Micom::received(Port p, const uint8_t *b, size_t n, double t) {
    for (size_t i = 0; i < n; ++i) in_[p].push_back({b[i], t});
}

void Micom::process(double now, const bool ok[2], const std::string settings[2], Output *out) {
    last_now_ = now;
    if (!s_->plugged || !s_->power) {
        // nobody is on the line
        in_[0].clear();
        in_[1].clear();
        return;
    }
    status_link(now, ok[kStatusPort], settings[kStatusPort], out);
    // a reboot packet hands the rest of the line to the bootloader
    for (int pass = 0; pass < 2 && !in_[kPacketPort].empty(); ++pass) {
        // Each of these two returns without touching the queue when the flag is not its own. The
        // second pass lets packet_link take bytes that follow a run command in the same batch.
        packet_link(now, ok[kPacketPort], settings[kPacketPort], out);
        bootloader(now, ok[kPacketPort], settings[kPacketPort], out);
    }
}

double Micom::deadline() const {
    // the next moment a waiting byte can turn into a probe, a stray run or
    // a packet that came too slowly
    double d = 0;
    // For one byte that came at 10.00 and was processed then, the moments are 10.02, 10.05 and
    // 10.50, and the first is returned. Moments already past are left out, one that does not apply
    // only causes an extra call of process, and 0 means there is nothing to wait for.
    for (const auto &q : in_) {
        if (q.empty()) continue;
        for (double t : {q.back().t + kProbeGap, q.back().t + kStrayGap, q.front().t + kPartial})
            if (t > last_now_ && (d == 0 || t < d)) d = t;
    }
    return d;
}

void lay_out(const std::string &run_dir) {
    std::vector<uint8_t> b = Flash::factory().bytes();
    std::ofstream flash(run_dir + "/micom-flash.bin", std::ios::binary | std::ios::trunc);
    flash.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    std::ofstream state(run_dir + "/micom.state", std::ios::trunc);
    state << State().save();
    // Flushed here so that a failed write is seen; the destructors would hide it.
    if (!flash.flush() || !state.flush()) throw std::runtime_error("cannot write the micom's files in " + run_dir);
}

}  // namespace micom
