// The recorder's common utilities: allocator, tick, debug switches, sysfs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "common/sysutil.h"

namespace {

// Returns what kca_free printed; an empty string means the block was accepted.
std::string captured_free(void *p) {
    testing::internal::CaptureStdout();
    kca_free(p);
    return testing::internal::GetCapturedStdout();
}

TEST(KcaMalloc, BlocksAreZeroedAlignedAndRounded) {
    for (size_t size : {0, 1, 5, 8, 13, 4096}) {
        auto *p = static_cast<unsigned char *>(kca_malloc(size));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        uint32_t magic;
        // The magic word fills the four bytes right before the block.
        memcpy(&magic, p - 4, 4);
        EXPECT_EQ(magic, KCA_MALLOC_MAGIC);
        // Rounds up to a multiple of 4: 5 gives 8, 13 gives 16, while 0 and 8 stay as they are.
        size_t rounded = (size + 3) & ~size_t{3};
        for (size_t i = 0; i < rounded; ++i) ASSERT_EQ(p[i], 0) << size << " byte " << i;
        // The footer sits right behind the rounded area and holds the
        // header's address.
        uintptr_t footer;
        // Copied bytewise because the footer may be misaligned for a pointer: size 1 rounds to 4
        // and puts it at p + 4.
        memcpy(&footer, p + rounded, sizeof footer);
        EXPECT_EQ(footer, reinterpret_cast<uintptr_t>(p) - 4) << size;
        EXPECT_EQ(captured_free(p), "");
    }
}

TEST(KcaMalloc, BadFreesAreReportedAndCounted) {
    int on_stack = 0;
    void *foreign = malloc(64);
    void *freed = kca_malloc(16);
    kca_free(freed);
    struct Case {
        const char *what;
        void *ptr;
    } cases[] = {{"double free", freed}, {"null", nullptr}, {"foreign heap", foreign}, {"stack", &on_stack}};
    for (const Case &c : cases) {
        // The counters run on through the whole process, so each case compares against its own
        // snapshot.
        auto before = kca_malloc_get_stats();
        std::string out = captured_free(c.ptr);
        EXPECT_NE(out.find("is not valid pointer : (SIGSEG)"), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(kca_malloc_get_stats().errors, before.errors + 1) << c.what;
        EXPECT_EQ(kca_malloc_get_stats().free_ok, before.free_ok) << c.what;
    }
    // Still the test's to release: kca_free must have refused the pointer without freeing it.
    free(foreign);
}

TEST(KcaMalloc, OverflowPastTheRoundedSizeIsReportedAtFree) {
    // 5 bytes round to 8: writing byte 6 stays inside the block unnoticed,
    // writing byte 8 hits the footer.
    auto *inside = static_cast<unsigned char *>(kca_malloc(5));
    inside[6] = 0xAA;
    EXPECT_EQ(captured_free(inside), "");

    // Taken before the allocation, so an equal live_blocks afterwards proves that the damaged
    // block was released.
    auto before = kca_malloc_get_stats();
    auto *p = static_cast<unsigned char *>(kca_malloc(5));
    p[8] = 0x55;
    std::string out = captured_free(p);
    EXPECT_NE(out.find("is overflow."), std::string::npos) << out;
    EXPECT_NE(out.find("common_test.cpp"), std::string::npos) << "names where the block was allocated: " << out;
    auto after = kca_malloc_get_stats();
    EXPECT_EQ(after.errors, before.errors + 1);
    EXPECT_EQ(after.live_blocks, before.live_blocks);  // released all the same
}

// SIZE_MAX - 1 plus 3 wraps to 1, which rounds down to 0, so an unchecked request would get a tiny
// block. EXPECT_DEATH runs the call in a child process, and the dots in the pattern stand for
// quotes and parentheses.
TEST(KcaMallocDeathTest, SizeThatOverflowsTheRoundingEndsTheProcess) {
    // The message goes to stdout, the assertion to stderr.
    EXPECT_DEATH(kca_malloc(SIZE_MAX - 1), "kca_malloc_alloc: Assertion .ptr != ..void \\*.0.. failed");
}

TEST(Tick, WrapsEvery1000SecondsAndDiffsAcrossTheWrap) {
    EXPECT_EQ(tick_ms_from(999, 999000), 999999u);
    EXPECT_EQ(tick_ms_from(1000, 0), 0u);
    // 123456 s modulo 1000 is 456 s, and 789999 us is cut to 789 ms, giving 456789.
    EXPECT_EQ(tick_ms_from(123456, 789999), 456789u);
    EXPECT_EQ(get_tick_diff(100, 3100), 3000);
    // 2000 - 999000 is -997000; adding the period of 1000000 gives 3000.
    EXPECT_EQ(get_tick_diff(999000, 2000), 3000);  // one wrap
    unsigned a = get_tick_ms();
    kca_msleep(20);
    int d = get_tick_diff(a, get_tick_ms());
    EXPECT_GE(d, 19);
    EXPECT_LT(d, 2000);
}

// Each step starts from the switches the one before left. Index 0 addresses all ten slots, an
// index past the last slot changes nothing yet still returns 1, and an on value other than 1 is
// stored as 1.
TEST(DebugSwitches, SetOneAllOrNothing) {
    struct Step {
        const char *onoff, *index;
        int expect[10];
    } steps[] = {
        {"1", "0", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"0", "6", {1, 1, 1, 1, 1, 1, 0, 1, 1, 1}},
        {"1", "12", {1, 1, 1, 1, 1, 1, 0, 1, 1, 1}},
        {"0", "0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"7", "3", {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(debug_switch_set(s.onoff, s.index), 1);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(g_debug_switch[i], s.expect[i]) << s.onoff << "," << s.index << " slot " << i;
    }
    testing::internal::CaptureStdout();
    // The last step left only slot 3 on, so this level prints nothing and returns 0.
    EXPECT_EQ(debug_printf_at("x.c", 7, 2, "off %d\n", 1), 0);
    EXPECT_EQ(debug_printf_at("x.c", 7, 0, "slot 0 is no level\n"), 0);
    int n = debug_printf_at("x.c", 7, 3, "on %d\n", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[x.c:7] on 2\n");
    // The count includes the prefix: 8 characters for "[x.c:7] " and 5 for "on 2" with its
    // newline.
    EXPECT_EQ(n, 13);
}

class Files : public testing::Test {
  protected:
    // The process id keeps test processes running at the same time off each other's file.
    std::string path = testing::TempDir() + "/sysfs_attr_" + std::to_string(getpid());
    // The temporary stream closes at the end of the statement, so the digits are in the file
    // before the test body starts.
    void SetUp() override { std::ofstream(path) << "0123456789"; }
    void TearDown() override { unlink(path.c_str()); }
};

TEST_F(Files, SysfsReadStaysInsideTheBuffer) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // The size counts the terminator, so 4 leaves room for three characters.
    EXPECT_EQ(sysfs_read(path.c_str(), buf, 4), 0);
    EXPECT_STREQ(buf, "012");
    // The fill value set above is still there, so nothing was written past the given size.
    EXPECT_EQ(buf[4], 'x');
    // Room for the terminator alone still counts as a successful read; a size of 0 has no room
    // even for that and is an error.
    EXPECT_EQ(sysfs_read(path.c_str(), buf, 1), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(sysfs_read(path.c_str(), buf, 0), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sysfs_read("/nonexistent/attr", buf, sizeof buf), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error opening /nonexistent/attr"), std::string::npos);
}

TEST_F(Files, WriteStringReportsRefusedValues) {
    EXPECT_EQ(file_write_string(path.c_str(), "42"), 1);
    std::ifstream in(path);
    std::string text;
    in >> text;
    // Also shows that the old content was cut off: written over the ten digits without truncation,
    // the file would read 4223456789.
    EXPECT_EQ(text, "42");
    // /dev/full accepts the open and refuses the data at flush, as a sysfs
    // attribute refuses a bad value.
    testing::internal::CaptureStderr();
    EXPECT_EQ(file_write_string("/dev/full", "1"), 0);
    // Both failures return 0; only the messages on stderr tell a refused write from a failed open.
    EXPECT_EQ(file_write_string("/nonexistent/attr", "1"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FAILED: Error writing 1 to /dev/full"), std::string::npos) << err;
    EXPECT_NE(err.find("FAILED: Cannot open /nonexistent/attr"), std::string::npos) << err;
    EXPECT_EQ(file_exists(path.c_str()), 1);
    EXPECT_EQ(file_exists("/nonexistent/attr"), 0);
}

}  // namespace
