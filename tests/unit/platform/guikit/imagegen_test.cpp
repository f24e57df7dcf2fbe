// The picture generator of the build: every line a legible picture of its
// size, normal and pressed looks apart, bad lines refused with their line.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "kit_test.h"

namespace {

// The status is the tool's exit code, or -1 if it could not be started or did not exit normally.
struct ToolRun {
    int status;
    std::string output;
};

ToolRun imagegen(const std::string &manifest, const std::string &outDir) {
    // The quotes keep blanks in the paths from splitting them in the shell that popen starts.
    // Error output is joined to normal output, because popen reads only the latter and the
    // messages are checked.
    std::string cmd = std::string(GUIKIT_BUILD_DIR) + "/tools/guikit_imagegen '" + manifest + "' '" + outDir + "' 2>&1";
    ToolRun r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) r.output += buf;
    // The output is read to its end first, so the tool cannot block on a full pipe while pclose
    // waits for it. The result is a wait status and has to be unpacked.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string write(const std::string &name, const std::string &text) {
    std::string path = ::testing::TempDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Counts distinct pixel values, alpha included. A blank picture has one, a plain face with a
// hard-edged caption only a few.
size_t colours(const MMSFBSurface &s) {
    std::set<uint32_t> c;
    for (int i = 0; i < s.getWidth() * s.getHeight(); i++) c.insert(s.pixels()[i]);
    return c.size();
}

}  // namespace

TEST(ImageGen, DrawsEveryLineAtItsSizeWithDistinctPressedLooks) {
    std::string out = ::testing::TempDir() + "/imagegen_out";
    // Pictures from an earlier run would otherwise satisfy the checks even if the tool no longer
    // wrote them.
    std::filesystem::remove_all(out);
    // Comment and blank lines yield no picture. A palette line affects the lines after it, so the
    // last button differs from the first in palette alone. The doubled backslash puts a backslash
    // and an n into the file, not a line break.
    std::string manifest = write("manifest_ok.txt",
                                 "# comment\n"
                                 "\n"
                                 "a/btn_n.png 200x90 button ● REC\n"
                                 "a/btn_p.png 200x90 pressed ● REC\n"
                                 "a/off.png 200x90 disabled 한국어 日本語\n"
                                 "b/icon.png 60x40 icon #ff3030 ▶\n"
                                 "b/bg.png 80x48 background\n"
                                 "c/panel.png 300x160 panel Two\\nlines\n"
                                 "palette silver\n"
                                 "c/silver_n.png 200x90 button ● REC\n");
    ToolRun r = imagegen(manifest, out);
    ASSERT_EQ(0, r.status) << r.output;
    struct Want {
        const char *path;
        int w, h;
    } want[] = {{"a/btn_n.png", 200, 90}, {"a/btn_p.png", 200, 90}, {"a/off.png", 200, 90}, {"b/icon.png", 60, 40},
                {"b/bg.png", 80, 48},     {"c/panel.png", 300, 160}, {"c/silver_n.png", 200, 90}};
    std::map<std::string, std::shared_ptr<MMSFBSurface>> got;
    for (const Want &w : want) {
        auto s = MMSFBSurface::loadPNG(out + "/" + w.path);
        ASSERT_TRUE(s) << w.path;
        EXPECT_EQ(w.w, s->getWidth()) << w.path;
        EXPECT_EQ(w.h, s->getHeight()) << w.path;
        EXPECT_GT(colours(*s), 8u) << w.path << " looks blank";  // a caption drawn with anti-aliasing
        got[w.path] = s;
    }
    // Normal, pressed and the silver look differ on their faces and rims.
    auto differing = [](const MMSFBSurface &a, const MMSFBSurface &b) {
        int n = 0;
        for (int i = 0; i < a.getWidth() * a.getHeight(); i++) n += a.pixels()[i] != b.pixels()[i];
        return n;
    };
    // More than half must differ, 9000 of 18000 pixels, so a change to the caption or rim alone
    // would not be enough.
    EXPECT_GT(differing(*got["a/btn_n.png"], *got["a/btn_p.png"]), 200 * 90 / 2);
    EXPECT_GT(differing(*got["a/btn_n.png"], *got["c/silver_n.png"]), 200 * 90 / 2);
    // The point is the middle of the 60x40 icon. Setting the alpha bits on the read pixel leaves
    // only red, green and blue to be compared.
    EXPECT_EQ(0xffff3030u, got["b/icon.png"]->pixel(30, 20) | 0xff000000u);  // the symbol in its colour
}

TEST(ImageGen, RefusesBadLinesWithTheirLineNumber) {
    struct Case {
        const char *line, *reason;
    } cases[] = {
        {"x.png 200 button A", "size must be WIDTHxHEIGHT"},
        {"x.png 0x90 button A", "size must be WIDTHxHEIGHT"},
        {"x.png 200x90", "missing style"},
        {"x.png 200x90 sparkle A", "unknown style 'sparkle'"},
        {"../x.png 200x90 button A", "path must stay inside the folder"},
        {"x.png 200x90 button #12 A", "bad colour '#12'"},
        {"palette gold", "unknown palette 'gold'"},
    };
    for (const Case &c : cases) {
        // A good line comes first so that the bad one is the second. The expected ":2:" then shows
        // that lines are really counted, which a bad first line could not.
        std::string manifest = write("manifest_bad.txt", std::string("ok.png 10x10 text A\n") + c.line + "\n");
        ToolRun r = imagegen(manifest, ::testing::TempDir() + "/imagegen_bad");
        EXPECT_EQ(1, r.status) << c.line;
        EXPECT_NE(std::string::npos, r.output.find("manifest_bad.txt:2: " + std::string(c.reason))) << c.line << ": " << r.output;
    }
}
