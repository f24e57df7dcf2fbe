// The stored settings: sysenv.cfg on the card, TinyStorage and BootStorage in
// a NAND image (written by the real dd), debug.xml and the maintenance key
// files. Records are read back by an independent Python struct reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "camui_test.h"
#include "core/DebugConfig.h"
#include "core/KeyFiles.h"
#include "core/NandRecords.h"
#include "core/SysFunc.h"
#include "core/SysInfo.h"

using namespace camtest;

namespace {

// ---- sysenv.cfg -------------------------------------------------------------------------------
std::string fileBytes(const SysInfo &s, uint32_t magic = kSysInfoMagic) {
    // The file is the 4-byte magic followed by the structure's raw bytes, in the machine's own
    // byte order.
    std::string b(reinterpret_cast<const char *>(&magic), 4);
    b.append(reinterpret_cast<const char *>(&s), sizeof s);
    return b;
}

TEST(SysEnvFile, WrittenRecordDecodesWithAnIndependentReader) {
    ScratchDir d;
    SysInfo s = defaultSysInfo();
    s.versionMajor = 1, s.versionMinor = 144;
    // A few fields away from their defaults, spread over the record. The reader finds fields by
    // offset, so a shifted layout would show in these or in the untouched defaults checked beside
    // them.
    s.fFrame = 0, s.cutVoltage = 4, s.ldwsOffsetY = 7, s.touchCalibrated = 1;
    s.touchCoef[5] = -2.5;
    ASSERT_EQ(1, writeSysInfo((d / "sysenv.cfg").c_str(), &s));
    // 4 bytes of magic and 232 bytes of settings.
    EXPECT_EQ(236, getFileSize((d / "sysenv.cfg").c_str()));
    EXPECT_NE(0, access((d / "sysenv.cfg.new").c_str(), F_OK)) << "the temporary name is gone";
    auto f = records("sysenv", d / "sysenv.cfg");
    EXPECT_EQ("1", f["versionMajor"]);
    EXPECT_EQ("144", f["versionMinor"]);
    EXPECT_EQ("0", f["fFrame"]);
    EXPECT_EQ("4", f["cutVoltage"]);
    EXPECT_EQ("1", f["parkRearRec"]);
    EXPECT_EQ("136", f["TopHLineYPoint"]);
    EXPECT_EQ("7", f["ldwsOffsetY"]);
    EXPECT_EQ("1", f["touchCalibrated"]);
    EXPECT_EQ("1.0 1.0 1.0 1.0 1.0 -2.5", f["touchCoef"]);
}

TEST(SysEnvFile, OnlyWholeFilesWithMagicAndSignatureAreTakenElseDefaultsAreWritten) {
    SysInfo odd = defaultSysInfo();
    odd.cutVoltage = 99, odd.mmc_ratio = -5, odd.parkingTime = 1000;  // checked where they are used
    SysInfo sig = defaultSysInfo();
    // Only the third signature byte differs from a valid record.
    sig.signature[2] = 49;
    struct Case {
        const char *what;
        std::string bytes;
        bool taken;
    } cases[] = {
        {"a valid file", fileBytes(defaultSysInfo()), true},
        {"235 bytes", fileBytes(defaultSysInfo()).substr(0, 235), false},
        {"signature 66, 49, 49", fileBytes(sig), false},
        {"another magic", fileBytes(defaultSysInfo(), 0x3DA9F15F), false},
        {"fields out of their ranges", fileBytes(odd), true},
    };
    for (const auto &c : cases) {
        ScratchDir d;
        ASSERT_EQ(0, mkdir((d / "SYSTEM").c_str(), 0755));
        writeFile(d / "SYSTEM/sysenv.cfg", c.bytes);
        *getGlobalSysInfo() = defaultSysInfo();
        getGlobalSysInfo()->versionMinor = 777;  // marks what was in memory
        EXPECT_EQ(c.taken ? 1 : 0, readSysInfo((d / "SYSTEM/sysenv.cfg").c_str())) << c.what;
        // A file that is taken brings its own versionMinor of 0; a rejected one must leave the 777
        // in memory alone.
        EXPECT_EQ(c.taken ? 0 : 777, getGlobalSysInfo()->versionMinor) << c.what;
        *getGlobalSysInfo() = defaultSysInfo();
        // Takes the folder, not the file, and returns 0 when it had to fall back to the defaults.
        EXPECT_EQ(c.taken ? 1 : 0, loadSysInfo((d / "SYSTEM").c_str())) << c.what;
        // a rejected file is replaced by the defaults, whole
        auto f = records("sysenv", d / "SYSTEM/sysenv.cfg");
        // Only the file with the odd fields holds 99. The others end at 3, either because they
        // held the default or because the defaults were written over them.
        EXPECT_EQ(c.taken && c.bytes == fileBytes(odd) ? "99" : "3", f["cutVoltage"]) << c.what;
    }
    // no folder at all: made, defaults written, 0
    ScratchDir d;
    // A new scratch directory without SYSTEM in it, so the folder has to be created before the
    // file can be written.
    EXPECT_EQ(0, loadSysInfo((d / "SYSTEM").c_str()));
    EXPECT_EQ(236, getFileSize((d / "SYSTEM/sysenv.cfg").c_str()));
}

// ---- the NAND records ----------------------------------------------------------------------
class NandImage : public ::testing::Test {
protected:
    ScratchDir d;
    std::string image, before;
    std::vector<std::string> commands;
    // Picks the shell commands that are to fail, by their text; as set here, none does.
    std::function<bool(const std::string &)> fail = [](const std::string &) { return false; };

    void SetUp() override {
        image = d / "ndda1";
        int fd = open(image.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_EQ(0, ftruncate(fd, 128 << 20));  // sparse, as the board's
        close(fd);
        NandFiles &n = nandFiles();
        n = NandFiles();
        // NandFiles holds bare char pointers, so the strings behind them must outlive the
        // settings. The pointers are taken after the assignment below, which may move a string's
        // buffer.
        static std::string dev, tiny, boot;
        dev = image, tiny = d / "tinyStorage.cfg", boot = d / "BootStorage.cfg";
        n.device = dev.c_str();
        n.clearFile = CAMUI_TINYDEL;
        n.tinyTmp = tiny.c_str();
        n.bootTmp = boot.c_str();
        *getTinyStorage() = defaultTinyStorage();
        *getBootStorage() = emptyBootStorage();
        // Commands are noted before the decision to fail them, so failed ones count too. 1 << 8 is
        // the status that system() returns for exit code 1.
        setSysCommandHook([this](const std::string &c) {
            commands.push_back(c);
            return fail(c) ? 1 << 8 : system(c.c_str());
        });
    }
    void TearDown() override {
        // The hook holds a pointer to this fixture and must not outlive it.
        setSysCommandHook(nullptr);
        nandFiles() = NandFiles();
    }
    // Writes straight into the image, past the program's code and the command list. It reads len
    // bytes from rec, so the record must be at least that long.
    void plant(long offset, const void *rec, size_t len = 1024) {
        int fd = open(image.c_str(), O_WRONLY);
        ASSERT_EQ(static_cast<ssize_t>(len), pwrite(fd, rec, len, offset));
        close(fd);
    }
    // Sparse again, so that the copy of the 128 MB image takes hardly any space.
    void snapshot() { before = d / "before"; run("cp --sparse=always '" + image + "' '" + before + "'"); }
    // cmp of a stretch of the image against the snapshot
    bool same(long offset, long len) {
        // -i skips offset bytes in both files and -n limits the length; the word is printed only
        // when cmp finds no difference.
        return run("cmp -i " + std::to_string(offset) + " -n " + std::to_string(len) + " '" + image + "' '" + before +
                   "' && echo same") == "same\n";
    }
    int ddWrites() const {
        int n = 0;
        // dd's seek= positions the output, so it marks a write to the image; reads from it carry
        // skip= instead.
        for (const auto &c : commands) n += c.find(" seek=") != std::string::npos;
        return n;
    }
};

TEST_F(NandImage, AForeignTinyRecordGetsTheDefaultsAndBootStorageBesideItStaysByteForByte) {
    BootStorage b = emptyBootStorage();
    b.count = 3;
    for (int i = 0; i < 3; ++i) b.times[i] = 1400000000 + i;
    // A pattern other than zero, so that zeros written into this record by mistake would show.
    memset(b.rest, 0x5A, sizeof b.rest);
    plant(nandFiles().bootOffset, &b);
    // Taken after planting and before loading, so differences come from the code under test.
    snapshot();
    ASSERT_EQ(1, loadTinyStorage());  // zeros: a whole record without the magic
    auto f = records("nand", image);
    EXPECT_EQ("VEXA", f["tiny.magic"]);
    EXPECT_EQ("83", f["tiny.utcOffset"]);
    EXPECT_EQ("4", f["tiny.mmc_ratio"]);
    EXPECT_EQ("2", f["tiny.uiTheme"]);
    EXPECT_EQ("136", f["tiny.TopHLineYPoint"]);
    EXPECT_EQ("1.0 1.0 1.0 1.0 1.0 1.0", f["tiny.touchCoef"]);
    EXPECT_TRUE(same(nandFiles().bootOffset, 1024)) << "BootStorage changed";
    EXPECT_TRUE(same(nandFiles().tinyOffset + 1024, 1024)) << "the clear ran past the record";
    // dd cuts a regular output file behind the last written block unless told not to; a block
    // device would not show this, the image does.
    EXPECT_EQ(128 << 20, getFileSize(image.c_str())) << "the image was cut";

    // Memory is put back to the default 83 before the reload, so the 12 can only come from the
    // NAND.
    getTinyStorage()->utcOffset = 12;
    ASSERT_EQ(1, saveTinyStorage());
    *getTinyStorage() = defaultTinyStorage();
    ASSERT_EQ(1, loadTinyStorage());
    EXPECT_EQ(12, getTinyStorage()->utcOffset);
    EXPECT_TRUE(same(nandFiles().bootOffset, 1024));
}

TEST_F(NandImage, FailedCopiesKeepWhatIsStored) {
    // The stored offset is 5 and memory holds 83, so each check below can tell which of the two it
    // sees.
    TinyStorage t = defaultTinyStorage();
    t.utcOffset = 5;
    plant(nandFiles().tinyOffset, &t);
    snapshot();
    // the read fails: memory and NAND stay
    fail = [](const std::string &c) { return c.find(" skip=") != std::string::npos; };
    EXPECT_EQ(0, loadTinyStorage());
    EXPECT_EQ(83, getTinyStorage()->utcOffset);
    // A failed read must not pass for a foreign record, or the defaults would be written over the
    // stored 5.
    EXPECT_EQ(0, ddWrites());
    // a read that comes back short (a NAND that ends early) is no empty record
    fail = [](const std::string &) { return false; };
    // Leaves just the first 100 bytes of the record.
    ASSERT_EQ(0, truncate(image.c_str(), nandFiles().tinyOffset + 100));
    EXPECT_EQ(0, loadTinyStorage());
    EXPECT_EQ(0, ddWrites());
    // Growing the image fills the lost part with zeros. The magic and utcOffset are within the 100
    // bytes kept, so the record still loads with its 5.
    ASSERT_EQ(0, truncate(image.c_str(), 128 << 20));
    ASSERT_EQ(1, loadTinyStorage());
    EXPECT_EQ(5, getTinyStorage()->utcOffset);
    // a write that fails is not reported written
    fail = [](const std::string &c) { return c.find(" seek=") != std::string::npos; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, saveTinyStorage());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, err.find("Write OK")) << err;
    EXPECT_NE(std::string::npos, err.find("Write Error")) << err;
    // no working file: "Open Error" and nothing reaches NAND
    commands.clear();
    unlink(nandFiles().tinyTmp);
    EXPECT_EQ(0, saveTinyStorage());
    EXPECT_EQ(0, ddWrites());
}

TEST_F(NandImage, BootTimesStopAtTwentyAndACountOutOfRangeIsHeld) {
    BootStorage b = emptyBootStorage();
    // A negative count has to be brought to 0 before it serves as an index into times; the next
    // start then goes into the first place.
    b.count = -5;
    plant(nandFiles().bootOffset, &b);
    ASSERT_EQ(1, loadBootStorage(false));
    EXPECT_EQ(0, getBootStorage()->count);
    // Taken before the call; the 2 seconds of tolerance below cover the time the shell commands
    // need.
    time_t now = time(nullptr);
    recordBootTime(false);
    auto f = records("nand", image);
    EXPECT_EQ("1", f["boot.count"]);
    // boot.times lists several numbers, and atof stops after the first, the one just stored.
    EXPECT_NEAR(static_cast<double>(now), atof(f["boot.times"].c_str()), 2);

    b.count = 20;
    for (int i = 0; i < 20; ++i) b.times[i] = 1400000000 + i;
    plant(nandFiles().bootOffset, &b);
    ASSERT_EQ(1, loadBootStorage(false));
    // The list also holds the commands of the loads before, so it is emptied to count only what
    // recordBootTime does.
    commands.clear();
    recordBootTime(false);  // the 21st start: nothing stored, nothing written
    EXPECT_EQ(0, ddWrites());
    EXPECT_EQ(20, getBootStorage()->count);
    recordBootTime(true);  // with debugMonitor the full record is still written
    // The count was still 0 before this call, so both writes belong to this one recording.
    EXPECT_EQ(2, ddWrites());
    EXPECT_EQ("20", records("nand", image)["boot.count"]);

    // a reset empties it
    ASSERT_EQ(1, loadBootStorage(true));
    EXPECT_EQ("0", records("nand", image)["boot.count"]);
}

// ---- debug.xml -----------------------------------------------------------------------------
TEST(DebugXml, KeysAreReadFromTheActiveFunctionOnly) {
    ScratchDir d;
    // If the parser loaded the external entity of the last case, debugWatchDog would read this
    // "true" and be switched on.
    writeFile(d / "secret", "true");
    // Each document also has a second function that enables debugGps, so a reader that ignored the
    // function's name would set debugGps in the first case.
    auto doc = [](const std::string &root, const std::string &funcs) {
        return "<?xml version=\"1.0\"?><" + root + "><function name=\"active\">" + funcs + "</function>" +
               "<function name=\"other\"><func name=\"debugGps\" enable=\"true\"/></function></" + root + ">";
    };
    // The log text is looked for only where it is not null. For tempCheckTimeSet, 100 is too small
    // and ends at 250, while 400 is kept.
    struct Case {
        const char *what;
        std::string text;
        std::function<bool(const DebugConfig &)> expect;
        const char *log;
    } cases[] = {
        {"exact true", doc("debug", "<func name=\"debugMonitor\" enable=\"true\"/>"),
         [](const DebugConfig &c) { return c.debugMonitor && !c.debugGps; }, nullptr},
        {"TRUE is false", doc("debug", "<func name=\"debugMonitor\" enable=\"TRUE\"/>"),
         [](const DebugConfig &c) { return !c.debugMonitor; }, nullptr},
        {"tempCheckTimeSet 100", doc("debug", "<func name=\"tempCheckTimeSet\" enable=\"100\"/>"),
         [](const DebugConfig &c) { return c.tempCheckTimeSet == 250; }, nullptr},
        {"tempCheckTimeSet 400", doc("debug", "<func name=\"tempCheckTimeSet\" enable=\"400\"/>"),
         [](const DebugConfig &c) { return c.tempCheckTimeSet == 400; }, nullptr},
        {"debugIntegrate", doc("debug", "<func name=\"debugIntegrate\" enable=\"true\"/>"),
         [](const DebugConfig &c) {
             // One key switches on these four together but leaves debugMonitor as it was.
             return c.debugTemperature && c.debugGps && c.debugChangeRec && c.nodelete && !c.debugMonitor;
         },
         nullptr},
        {"wrong root, still scanned", doc("config", "<func name=\"debugFocus\" enable=\"true\"/>"),
         [](const DebugConfig &c) { return c.debugFocus; }, "invalid mapfile"},
        {"unparsable", "<debug><function name=\"active\">",
         [](const DebugConfig &c) { return !c.debugFocus && c.tempCheckTimeSet == 250; }, "Could not parse file"},
        {"an external entity is not loaded",
         "<?xml version=\"1.0\"?><!DOCTYPE debug [<!ENTITY t SYSTEM \"" + (d / "secret") +
             "\">]><debug><function name=\"active\"><func name=\"debugWatchDog\" enable=\"&t;\"/></function></debug>",
         [](const DebugConfig &c) { return !c.debugWatchDog; }, nullptr},
    };
    for (const auto &c : cases) {
        // The configuration is global, so without this a flag set by one case would still be on in
        // the next.
        debugConfig() = DebugConfig();
        writeFile(d / "debug.xml", c.text);
        testing::internal::CaptureStderr();
        loadDebugConfig((d / "debug.xml").c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(c.expect(debugConfig())) << c.what;
        if (c.log) {
            EXPECT_NE(std::string::npos, err.find(c.log)) << c.what << ": " << err;
        }
    }
    debugConfig() = DebugConfig();
    loadDebugConfig((d / "missing.xml").c_str());
    EXPECT_FALSE(debugConfig().debugMonitor);
}

// ---- maintenance key files ----------------------------------------------------------------
// An own CRC with the documented parameters, and the forcing of a file's CRC
// to a chosen value through four bytes at 16..19.
uint32_t table(int i) {
    // Works out one table entry bit by bit, lowest bit first, on each call; slow, but independent
    // of the table in the code under test.
    uint32_t c = static_cast<uint32_t>(i);
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    return c;
}
// Undoes one step of forward. There the old value is shifted right by 8, so the top byte of the
// result comes from the table entry alone and tells which entry was used. That index gives the old
// low byte once the data byte is XORed out, and the rest is shifted back.
uint32_t back(uint32_t next, uint8_t byte) {
    for (int i = 0; i < 256; ++i)
        if ((table(i) >> 24) == (next >> 24)) return ((next ^ table(i)) << 8) | (static_cast<uint32_t>(i) ^ byte);
    return 0;
}
uint32_t forward(uint32_t c, const std::string &s) {
    // Starts from the value passed in and inverts nothing before or after, so results can be
    // chained and undone by back.
    for (unsigned char b : s) c = table((c ^ b) & 0xFF) ^ (c >> 8);
    return c;
}

// A key file of `len` bytes whose check value is `key`.
std::string keyFile(size_t len, uint32_t key) {
    std::string f(len, 0);
    // A repeating filler of 3, 10, 17 and so on, so that the content is the same in each run and a
    // moved byte would matter.
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<char>(i * 7 + 3);
    // what the check runs over: 640 bytes (zero-padded), bytes 12..15 as 0
    std::string m = f.size() < kKeyFileFirstBlock ? f + std::string(kKeyFileFirstBlock - f.size(), 0) : f;
    // These bytes hold the check value itself, which cannot be part of its own calculation. Only
    // the copy is cleared; the file gets them at the end.
    memset(&m[12], 0, 4);
    uint32_t s = key;
    // Goes from the wanted end value back over the bytes from the last one down to index 20, which
    // leaves the CRC needed right after byte 19.
    for (size_t i = m.size(); i > 20; --i) s = back(s, static_cast<uint8_t>(m[i - 1]));
    // Goes back over the four free bytes as if they were zero.
    for (int i = 0; i < 4; ++i) s = back(s, 0);
    // Four bytes fed to the CRC act as if XORed into its value beforehand, lowest byte first. So
    // the bytes needed are the difference between the value wanted before byte 16 and the one that
    // bytes 0 to 15 really give.
    uint32_t x = s ^ forward(0, m.substr(0, 16));
    for (int i = 0; i < 4; ++i) f[16 + static_cast<size_t>(i)] = static_cast<char>(x >> (8 * i));
    // Stored lowest byte first: 0x13572468 becomes 68 24 57 13.
    for (int i = 0; i < 4; ++i) f[12 + static_cast<size_t>(i)] = static_cast<char>(key >> (8 * i));
    return f;
}

TEST(KeyFiles, AFileIsAcceptedOnlyWithItsOwnKeyAndAnIntactCrc) {
    ScratchDir d;
    const uint32_t init = 0x13572468, check = 0x0BADF00D;
    // One file name and its key per line, with # for a comment.
    writeFile(d / "keys.cfg", "# keys\nInit_Start_Time.cfg 0x13572468\nCheck_Start_Time.cfg 0x0BADF00D\n");
    std::string changed = keyFile(1000, init);
    // Byte 700 is behind the first block of 640, so the check has to cover the rest of the file
    // too. A single flipped bit must be enough.
    changed[700] ^= 1;
    struct Case {
        // The name decides which key applies. In the last case the content is intact but carries
        // the key of Init_Start_Time.cfg, so the name alone makes it fail.
        const char *what, *name;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"accepted", "Init_Start_Time.cfg", keyFile(1000, init), true},
        {"shorter than 640 bytes (padded)", "Check_Start_Time.cfg", keyFile(100, check), true},
        {"one byte changed", "Init_Start_Time.cfg", changed, false},
        {"the other file's key", "Check_Start_Time.cfg", keyFile(1000, init), false},
    };
    for (const auto &c : cases) {
        writeFile(d / c.name, c.bytes);
        testing::internal::CaptureStderr();
        // The path is complete while the key list has bare names, so the lookup has to go by the
        // last part of the path.
        EXPECT_EQ(c.accepted ? 1 : 0, verifyKeyFile((d / c.name).c_str(), (d / "keys.cfg").c_str())) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.accepted ? "Success CRC" : "file CRC error")) << c.what;
        // the check's own key is never logged
        if (std::string(c.name) == "Check_Start_Time.cfg" && !c.accepted) {
            EXPECT_EQ(std::string::npos, err.find("0BADF00D")) << err;
        }
    }
    // without the board's key settings no file is accepted
    writeFile(d / "Init_Start_Time.cfg", keyFile(1000, init));
    // The key file itself is valid here and passed above, so only the absent list can cause the
    // refusal.
    EXPECT_EQ(0, verifyKeyFile((d / "Init_Start_Time.cfg").c_str(), (d / "none.cfg").c_str()));
}

}  // namespace
