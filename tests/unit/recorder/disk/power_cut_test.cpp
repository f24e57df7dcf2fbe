// Power cuts during a one-minute two-camera recording and during its
// repair: a file layer under the container holds writes until close (or
// until the background writeback, `lag` bytes behind), then drops or tears
// the unsynced tail. The start-up recovery must then give a file that holds
// every whole frame the card kept, decodes, and carries its finished name.
//
// What the card kept is compared with the recording as it was meant to be
// (the same recording written without a cut). The recovery keeps whole
// 64 KB blocks of a cut file (the card's cluster size: a partial last
// cluster may hold data that never arrived), so a frame counts as kept when
// its picture and its frame header lie whole and intact in those blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "card_double.h"
#include "disk/disk.manager.h"
#include "power_cut.h"
#include "private_ns.h"
#include "recording_sim.h"
#include "riff_check.h"
#include "system/system.msgq.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

constexpr const char *kOpen = "20140313-101112_N2.avi";
constexpr const char *kDone = "20140313_101112_N2.avi";

// The one-minute recording without any cut, shared by every case.
struct Reference {
    SimResult rec;
    std::vector<uint8_t> bytes;
    std::vector<RiffEntry> index;
    int64_t stream_bytes = 0;  // what the recording writes through the layer
};

const Reference &reference() {
    static Reference ref = [] {
        Reference r;
        TempDir t;
        SimSpec spec;
        r.rec = simulate_recording(t / "ref.avi", spec);
        RiffFile f = riff_read(t / "ref.avi");
        r.bytes = f.bytes;
        r.index = f.index;
        powercut::install();
        powercut::arm(powercut::Cut{});
        simulate_recording(t / "count.avi", spec);
        r.stream_bytes = powercut::written();
        powercut::disarm();
        powercut::uninstall();
        return r;
    }();
    return ref;
}

enum class Outcome { Removed, Unrepaired, Repaired };

struct Expected {
    Outcome outcome = Outcome::Repaired;
    std::vector<size_t> chunks;  // indexes into the reference's chunks
    long front = 0, rear = 0, audio = 0;
    int64_t audio_bytes = 0;
};

// What the recovery should make of `file` (the card's content after the cut).
Expected expected_survivors(const std::vector<uint8_t> &file) {
    const Reference &ref = reference();
    Expected e;
    if (file.size() < 102400) {
        e.outcome = Outcome::Removed;
        return e;
    }
    auto kept = static_cast<int64_t>(file.size() / 65536 * 65536);
    auto intact = [&](int64_t from, int64_t n) {
        return from + n <= kept && from + n <= static_cast<int64_t>(ref.bytes.size()) &&
               memcmp(&file[from], &ref.bytes[from], static_cast<size_t>(n)) == 0;
    };
    const auto &chunks = ref.rec.chunks;
    for (size_t i = 0; i < chunks.size();) {
        const SimChunk &c = chunks[i];
        if (c.kind == kFrontPic || c.kind == kRearPic) {
            const SimChunk &h = chunks[i + 1];
            // The picture whole; its header present with the start code and
            // lengths that vouch for the picture.
            if (!intact(c.pos, 8 + c.len) || !intact(h.pos, 8 + 28) || h.pos + 8 + h.len > kept) break;
            e.chunks.push_back(i);
            e.chunks.push_back(i + 1);
            (c.kind == kFrontPic ? e.front : e.rear)++;
            i += 2;
        } else if (c.kind == kAudio) {
            if (!intact(c.pos, 8) || c.pos + 8 + c.len > kept) break;
            e.chunks.push_back(i);
            e.audio++;
            e.audio_bytes += c.len;
            ++i;
        } else {
            break;
        }
    }
    if (e.front == 0) e.outcome = Outcome::Unrepaired;
    return e;
}

struct PowerCut : testing::Test {
    TempDir dir{"card"};
    std::string root = dir.path;
    std::string open_path = root + "/NORMAL/" + kOpen;
    std::string done_path = root + "/NORMAL/" + kDone;

    void SetUp() override {
        private_ipc();
        ASSERT_EQ(msgq_open(), 1);
        reference();
        fs::create_directories(root + "/NORMAL");
    }
    void TearDown() override {
        powercut::disarm();
        powercut::uninstall();
    }

    // Records until the cut; gives the card's content as the cut left it.
    std::vector<uint8_t> record_until(const powercut::Cut &cut) {
        fs::remove(open_path);
        fs::remove(done_path);
        powercut::install();
        powercut::arm(cut);
        SimResult r = simulate_recording(open_path, SimSpec{});
        EXPECT_TRUE(r.cut) << "the cut point lies beyond the recording";
        EXPECT_NE(r.close_rc, 0);
        powercut::disarm();
        powercut::uninstall();
        return read_file(open_path);
    }

    // The start-up recovery, optionally itself cut by a second power loss.
    std::vector<uint8_t> recover(const powercut::Cut *cut = nullptr) {
        if (cut) {
            powercut::install();
            powercut::arm(*cut);
        }
        testing::internal::CaptureStdout();
        disk_recover_folder(root.c_str(), DISK_KIND_NORMAL);
        std::string out = testing::internal::GetCapturedStdout();
        if (cut) {
            EXPECT_TRUE(powercut::cut_happened()) << "the repair ended before the cut point";
            EXPECT_NE(out.find(" AVI RECIVERY FAIL!!"), std::string::npos) << out;
            powercut::disarm();
            powercut::uninstall();
            EXPECT_TRUE(fs::exists(open_path));  // not settled: repaired again at the next start
            EXPECT_FALSE(fs::exists(done_path));
            return read_file(open_path);
        }
        return {};
    }

    // Checks the settled file against the expectation; `deep` adds ffprobe
    // and a full decode with ffmpeg.
    void check(const Expected &e, bool deep, const std::string &what) {
        SCOPED_TRACE(what);
        if (e.outcome == Outcome::Removed) {
            EXPECT_FALSE(fs::exists(open_path));
            EXPECT_FALSE(fs::exists(done_path));
            return;
        }
        if (e.outcome == Outcome::Unrepaired) {
            EXPECT_TRUE(fs::exists(open_path));
            EXPECT_FALSE(fs::exists(done_path));
            return;
        }
        ASSERT_FALSE(fs::exists(open_path));
        ASSERT_TRUE(fs::exists(done_path));
        const Reference &ref = reference();
        RiffFile f = riff_read(done_path);
        ASSERT_EQ(f.index.size(), e.chunks.size());
        for (size_t k = 0; k < e.chunks.size(); ++k) {
            const RiffEntry &want = ref.index[e.chunks[k]];
            const RiffEntry &got = f.index[k];
            ASSERT_TRUE(got.id == want.id && got.pos == want.pos && got.len == want.len && got.flags == want.flags)
                << "entry " << k << ": " << got.id << "@" << got.pos << " want " << want.id << "@" << want.pos;
            const SimChunk &c = ref.rec.chunks[e.chunks[k]];
            if (c.kind == kFrontPic || c.kind == kRearPic) {
                ASSERT_EQ(memcmp(&f.bytes[got.pos], &ref.bytes[got.pos], 8 + got.len), 0) << "picture " << k;
            }
        }
        EXPECT_EQ(f.u32(48), static_cast<uint32_t>(e.front));               // avih: front frames
        EXPECT_EQ(f.u32(88 + 52), static_cast<uint32_t>(e.front));          // front strh length
        EXPECT_EQ(f.u32(220 + 52), static_cast<uint32_t>(e.rear));          // rear strh length
        EXPECT_EQ(f.u32(352 + 52), static_cast<uint32_t>(e.audio_bytes / 2));  // audio samples
        EXPECT_EQ(f.u32(460 + 52), static_cast<uint32_t>(e.front));         // front frame headers
        EXPECT_EQ(f.u32(44), 0x00010010u);
        EXPECT_EQ(f.u32(4) + 8, f.bytes.size());
        if (deep) {
            Probe p = ffprobe(done_path);
            ASSERT_EQ(p.streams.size(), 4u) << p.raw;
            EXPECT_EQ(p.streams[0].packets, e.front);
            EXPECT_EQ(p.streams[1].packets, e.rear);
            EXPECT_EQ(p.streams[3].packets, e.front);
            // Before the cut the file is the uncut recording byte for byte
            // (checked above); the decoder is asked about the end.
            EXPECT_EQ(ffmpeg_decode_errors(done_path, 4), "");
        }
    }
};

// File offsets of the reference's chunks, to aim cuts at.
const SimChunk &chunk_near(double seconds, int kind, bool key) {
    const auto &chunks = reference().rec.chunks;
    int64_t target = static_cast<int64_t>(reference().bytes.size() * seconds / 60.0);
    for (const SimChunk &c : chunks)
        if (c.pos >= target && c.kind == kind && (kind == kAudio || c.key == key)) return c;
    return chunks.back();
}

// The file offset of the reference recording's idx1.
int64_t idx1_offset() {
    const Reference &ref = reference();
    return static_cast<int64_t>(ref.bytes.size()) - 8 - 16 * static_cast<int64_t>(ref.index.size());
}

}  // namespace

struct Row {
    const char *what;
    powercut::Cut (*cut)();    // aimed at the reference recording when the case runs
    powercut::Cut repair_cut;  // a second cut during the recovery's repair (when set)
    bool removed;
};

using powercut::Cut;
using powercut::Tail;
const Row kRows[] = {
    {"inside the first header write", [] { return Cut{.header_write = 2, .tear = 100}; }, {}, true},
    {"inside the RIFF header rewritten at a key picture", [] { return Cut{.header_write = 20, .tear = 30}; }, {}, false},
    {"inside the header rewrite, 300 KB not yet on the card",
     [] { return Cut{.header_write = 35, .tear = 1500, .lag = 300000}; },
     {},
     false},
    {"inside a chunk header", [] { return Cut{.file_offset = chunk_near(20, kFrontPic, false).pos + 3}; }, {}, false},
    {"inside a payload, tail zero-filled",
     [] {
         const SimChunk &p20 = chunk_near(20, kFrontPic, false);
         return Cut{.file_offset = p20.pos + 8 + p20.len / 2, .tail = Tail::Zero};
     },
     {},
     false},
    {"inside an audio block, tail zero-filled",
     [] { return Cut{.file_offset = chunk_near(30, kAudio, false).pos + 100, .tail = Tail::Zero}; },
     {},
     false},
    {"inside a rear picture, 1 MB not yet on the card",
     [] { return Cut{.file_offset = chunk_near(40, kRearPic, false).pos + 20, .lag = 1 << 20}; },
     {},
     false},
    {"just after a key picture and its frame header",
     [] {
         const SimChunk &k45h = *(&chunk_near(45, kFrontPic, true) + 1);
         return Cut{.file_offset = k45h.pos + 8 + k45h.len};
     },
     {},
     false},
    {"inside idx1 at close", [] { return Cut{.file_offset = idx1_offset() + 5000}; }, {}, false},
    {"inside idx1 at close, tail zero-filled",
     [] { return Cut{.file_offset = idx1_offset() + 20000, .tail = Tail::Zero}; },
     {},
     false},
    {"during the repair: inside the new idx1",
     [] { return Cut{.file_offset = chunk_near(30, kAudio, false).pos + 10}; },
     {.at = 4000, .tail = Tail::Zero},
     false},
    {"during the repair: inside the header rewrite",
     [] { return Cut{.file_offset = chunk_near(40, kRearPic, false).pos + 9}; },
     {.header_write = 1, .tear = 300},
     false},
};

// A case is named by its place in the table (SCOPED_TRACE gives its text).
void PrintTo(const Row &row, std::ostream *os) {
    for (size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].what == row.what) *os << i;
}

class PowerCutTable : public PowerCut, public testing::WithParamInterface<Row> {};

TEST_P(PowerCutTable, RepairedFileHoldsEveryWholeFrameTheCardKept) {
    const Row &row = GetParam();
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> card = record_until(row.cut());
    if (row.repair_cut.at >= 0 || row.repair_cut.header_write > 0 || row.repair_cut.file_offset >= 0) {
        ASSERT_GE(card.size(), 102400u);
        card = recover(&row.repair_cut);
    }
    Expected e = expected_survivors(card);
    EXPECT_EQ(e.outcome == Outcome::Removed, row.removed);
    if (!row.removed) {
        EXPECT_EQ(e.outcome, Outcome::Repaired);
        EXPECT_GT(e.front, 100);  // the cuts lie seconds into the recording
    }
    recover();
    check(e, true, row.what);
}

INSTANTIATE_TEST_SUITE_P(CutPoints, PowerCutTable, testing::ValuesIn(kRows));

// At least 200 random cuts: a cut anywhere in the minute, with a random part
// of the newest writes not yet on the card and a torn or zero-filled tail;
// every fifth case the repair itself is cut as well. Run in shards.
class PowerCutRun : public PowerCut, public testing::WithParamInterface<int> {};

TEST_P(PowerCutRun, SeededRandomCutsAreAllRepaired) {
    constexpr int kCases = 25;
    const Reference &ref = reference();
    std::mt19937_64 rng(0x20140313ULL + static_cast<unsigned>(GetParam()));
    const int64_t lags[] = {0, 4096, 65536, 262144, 1 << 20};
    for (int n = 0; n < kCases; ++n) {
        powercut::Cut cut;
        cut.at = std::uniform_int_distribution<int64_t>(0, ref.stream_bytes - 1)(rng);
        cut.lag = lags[std::uniform_int_distribution<int>(0, 4)(rng)];
        cut.tail = rng() % 2 ? powercut::Tail::Zero : powercut::Tail::Drop;
        std::string what = "shard " + std::to_string(GetParam()) + " case " + std::to_string(n) + ": cut at " +
                           std::to_string(cut.at) + " lag " + std::to_string(cut.lag) +
                           (cut.tail == powercut::Tail::Zero ? " zero" : " drop");
        std::vector<uint8_t> card = record_until(cut);
        if (n % 5 == 4 && card.size() >= 102400) {
            powercut::Cut again;
            again.at = std::uniform_int_distribution<int64_t>(0, 20000)(rng);
            again.tail = rng() % 2 ? powercut::Tail::Zero : powercut::Tail::Drop;
            // The repair writes the index and a header; a cut after both finds nothing left to tear.
            std::vector<uint8_t> before = card;
            powercut::install();
            powercut::arm(again);
            testing::internal::CaptureStdout();
            disk_recover_folder(root.c_str(), DISK_KIND_NORMAL);
            testing::internal::GetCapturedStdout();
            bool cut_repair = powercut::cut_happened();
            powercut::disarm();
            powercut::uninstall();
            if (cut_repair) {
                card = read_file(open_path);
                what += ", repair cut at " + std::to_string(again.at);
            } else {
                // The repair got through: it must have settled the file like an uncut recovery.
                check(expected_survivors(before), false, what + ", repair not reached by its cut");
                continue;
            }
        }
        Expected e = expected_survivors(card);
        recover();
        check(e, n % 10 == 0, what);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, PowerCutRun, testing::Range(0, 8));
