/*
 * Keeps the open file in memory as two images, what the program sees and what the card holds, and
 * writes the card's image to the real path at close or at the cut. Each write changes the first
 * image at once and waits in a queue; writeback, close or the power failure then moves it to the
 * second. The stdio callbacks and the control functions share one global state without a lock, so
 * one file is open at a time and calls must not overlap. The stream count runs on across files
 * until arm() or disarm() resets it.
 */
#include "power_cut.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

#include "record/record.avilib.h"

namespace powercut {

namespace {

// A truncation has no data, so it takes up no room in the write stream and ends where it starts.
struct Pending {
    int64_t stream_start;  // position in the write stream
    int64_t offset;        // file offset (for a truncation: the new length)
    std::vector<uint8_t> data;
    bool truncate = false;
};

// Belongs to the stdio stream as its cookie: layer_open creates it and c_close deletes it.
struct File {
    std::string path;
    std::vector<uint8_t> current;  // what the program sees
    std::vector<uint8_t> durable;  // what is on the card
    std::deque<Pending> pending;   // writes not yet on the card, oldest first
    int64_t pos = 0;
};

struct State {
    bool armed = false;
    Cut cut{};
    // Stays -1 until a write is found to contain the cut.
    int64_t cut_at = -1;     // stream byte of the cut once known
    int header_writes = 0;
    // Once set, open, read, write, seek, truncate and close all fail until arm() or disarm()
    // clears it.
    bool dead = false;
    int64_t stream = 0;      // bytes written since arm()
    int64_t synced = 0;      // stream position of the last close
    File *open = nullptr;
} g;

// Puts the first `bytes` bytes of a write into an image. With 4 bytes at offset 10 and an image of
// 8, the image grows to 14 and bytes 8 and 9 become zeros, like a gap in a file.
void apply(std::vector<uint8_t> &img, const Pending &p, size_t bytes) {
    if (p.truncate) {
        img.resize(static_cast<size_t>(p.offset));
        return;
    }
    // Without this return, a write of which nothing survived would still lengthen the image up to
    // its offset.
    if (bytes == 0) return;
    size_t end = static_cast<size_t>(p.offset) + bytes;
    if (img.size() < end) img.resize(end);
    memcpy(img.data() + p.offset, p.data.data(), bytes);
}

// Replaces the real file with the card's image, never with the program's view.
void store(const File &f) {
    int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("power cut layer: cannot store " + f.path);
    size_t done = 0;
    // write() may take fewer bytes than asked, so the rest is offered again.
    while (done < f.durable.size()) {
        ssize_t n = ::write(fd, f.durable.data() + done, f.durable.size() - done);
        if (n <= 0) throw std::runtime_error("power cut layer: write failed");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Background writeback: everything older than `lag` bytes reaches the card.
void write_back(File &f) {
    // With the stream at 1000 and a lag of 300 the horizon is 700: a write ending at 700 reaches
    // the card, one ending at 701 waits. Unarmed, there is no lag and everything passes at once.
    int64_t horizon = g.stream - (g.armed ? g.cut.lag : 0);
    while (!f.pending.empty()) {
        const Pending &p = f.pending.front();
        int64_t end = p.stream_start + static_cast<int64_t>(p.data.size());
        // Stopping at the first write that is too new keeps the order, so a later rewrite of the
        // same bytes can't be overtaken by an older one.
        if (end > horizon) break;
        apply(f.durable, p, p.data.size());
        f.pending.pop_front();
    }
}

// Moving `synced` up to the stream position protects these bytes from a later cut, however large
// its lag.
void sync_all(File &f) {
    for (const Pending &p : f.pending) apply(f.durable, p, p.data.size());
    f.pending.clear();
    g.synced = g.stream;
}

// Settles what the card holds, stores it at once so the file can be examined, and then shuts off
// all access.
void power_fails(File &f) {
    // A cut at 1000 with lag 300 keeps the stream up to 700, but up to 800 if the last close was
    // there.
    int64_t keep = g.cut_at - g.cut.lag;
    if (keep < g.synced) keep = g.synced;
    for (const Pending &p : f.pending) {
        int64_t start = p.stream_start, end = start + static_cast<int64_t>(p.data.size());
        if (p.truncate) {
            // A truncation can't be torn: it counts only if it was issued before the surviving
            // point.
            if (start < keep) apply(f.durable, p, 0);
            continue;
        }
        if (end <= keep) {
            apply(f.durable, p, p.data.size());
        } else if (start < keep || (start == keep && g.cut.tail == Tail::Zero)) {
            // A write covering 600 to 900 with 700 kept leaves its first 100 bytes. If it starts
            // exactly at the kept point, Tail::Zero applies no data and only the length below
            // changes.
            apply(f.durable, p, static_cast<size_t>(keep - start));
            if (g.cut.tail == Tail::Zero) {
                size_t full = static_cast<size_t>(p.offset) + p.data.size();
                // Only grows the image; a torn rewrite inside the file leaves the old bytes after
                // the tear.
                if (full > f.durable.size()) f.durable.resize(full, 0);
            }
            break;
        } else {
            break;
        }
    }
    f.pending.clear();
    store(f);
    g.dead = true;
}

ssize_t c_read(void *cookie, char *buf, size_t size) {
    auto *f = static_cast<File *>(cookie);
    if (g.dead) {
        errno = EIO;
        return -1;
    }
    // A seek may have gone past the end, which reads as end of file.
    if (f->pos >= static_cast<int64_t>(f->current.size())) return 0;
    size_t n = std::min(size, f->current.size() - static_cast<size_t>(f->pos));
    memcpy(buf, f->current.data() + f->pos, n);
    f->pos += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t c_write(void *cookie, const char *buf, size_t size) {
    auto *f = static_cast<File *>(cookie);
    if (g.dead) {
        errno = EIO;
        return -1;
    }
    int64_t start = g.stream, off = f->pos, n = static_cast<int64_t>(size);
    if (g.armed && g.cut_at < 0) {
        // The comparison is strict because stream bytes count from 0: a write of bytes 900 to 999
        // doesn't contain a cut at 1000, the next one does.
        if (g.cut.at >= 0 && start + n > g.cut.at) g.cut_at = g.cut.at;
        if (g.cut.file_offset >= 0 && off <= g.cut.file_offset && off + n > g.cut.file_offset)
            g.cut_at = start + (g.cut.file_offset - off);
        // Only writes at offset 0 are counted, and the tear is capped at n - 1 so that the cut
        // stays inside this write.
        if (off == 0 && g.cut.header_write > 0 && ++g.header_writes == g.cut.header_write)
            g.cut_at = start + std::min(g.cut.tear, n - 1);
    }
    Pending p{start, off, std::vector<uint8_t>(buf, buf + size)};
    apply(f->current, p, size);
    // The write must be queued before power_fails runs, since that is where it gets torn.
    f->pending.push_back(std::move(p));
    g.stream += n;
    f->pos += n;
    if (g.armed && g.cut_at >= 0) {
        power_fails(*f);
        errno = EIO;
        return -1;
    }
    write_back(*f);
    return static_cast<ssize_t>(size);
}

int c_seek(void *cookie, off64_t *offset, int whence) {
    auto *f = static_cast<File *>(cookie);
    if (g.dead) {
        errno = EIO;
        return -1;
    }
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : static_cast<int64_t>(f->current.size());
    int64_t to = base + *offset;
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    // Positions past the end are allowed; a later write fills the gap with zeros.
    f->pos = to;
    *offset = to;
    return 0;
}

int c_close(void *cookie) {
    auto *f = static_cast<File *>(cookie);
    bool dead = g.dead;
    // After a cut the card's image has already been stored, and storing again or syncing would
    // bring back lost writes.
    if (!dead) {
        sync_all(*f);
        store(*f);
    }
    if (g.open == f) g.open = nullptr;
    delete f;
    if (dead) {
        errno = EIO;
        return -1;
    }
    return 0;
}

FILE *layer_open(const char *path, const char *mode) {
    if (g.dead) {
        errno = EIO;
        return nullptr;
    }
    // A second open file would need a state of its own, so this throws instead of returning null
    // like an ordinary open failure.
    if (g.open) throw std::runtime_error("power cut layer: one file at a time");
    auto *f = new File;
    f->path = path;
    if (mode[0] == 'w') {
        // Empties the real file right away, as fopen does, and finds out early whether the path
        // can be written.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            delete f;
            return nullptr;
        }
        ::close(fd);
    } else {
        FILE *in = fopen(path, "rb");
        if (!in) {
            delete f;
            return nullptr;
        }
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) f->current.insert(f->current.end(), buf, buf + n);
        fclose(in);
        // What the file held before opening counts as already on the card.
        f->durable = f->current;
    }
    cookie_io_functions_t io{c_read, c_write, c_seek, c_close};
    FILE *s = fopencookie(f, mode, io);
    if (!s) {
        delete f;
        return nullptr;
    }
    g.open = f;
    return s;
}

int layer_truncate(FILE *s, int64_t length) {
    if (g.dead || !g.open) {
        errno = EIO;
        return -1;
    }
    (void)s;
    File &f = *g.open;
    // Stamped with the current stream position, so it keeps its place among the queued writes.
    Pending p{g.stream, length, {}, true};
    apply(f.current, p, 0);
    f.pending.push_back(std::move(p));
    write_back(f);
    return 0;
}

const avi_file_ops kLayer = {layer_open, layer_truncate};

}  // namespace

void install() { avi_set_file_ops(&kLayer); }
void uninstall() { avi_set_file_ops(nullptr); }

void arm(const Cut &cut) {
    g.armed = true;
    g.cut = cut;
    g.cut_at = -1;
    g.header_writes = 0;
    g.dead = false;
    g.stream = 0;
    g.synced = 0;
}

// Also clears the mark of the cut, so ask cut_happened() before calling this.
void disarm() {
    g.armed = false;
    g.dead = false;
    g.stream = 0;
    g.synced = 0;
}

bool cut_happened() { return g.dead; }
int64_t written() { return g.stream; }

}  // namespace powercut
