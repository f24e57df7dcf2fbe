// The test display: the real kit on an 800 x 480 screen in memory, a
// scripted touch device (a pipe fed with input_event records, read by the
// input manager like a device node) and a test clock, so screen tests drive
// windows, widgets, timers and input without a framebuffer and without
// sleeping.
#pragma once

#include <memory>
#include <string>

#include "mmsclock.h"
#include "mmsfbsurface.h"
#include "mmsinit.h"

class MMSScriptedTouch {
public:
    MMSScriptedTouch();  // registers with the running kit's input manager
    ~MMSScriptedTouch();

    // Each writes the records of one report and waits (bounded) until the
    // kit has handled them: the hooks and slots they cause have run.
    bool press(int x, int y);
    bool move(int x, int y);
    bool release(int x, int y);
    bool tap(int x, int y) { return press(x, y) && release(x, y); }
    bool key(int code, bool down);
    // Raw records, for tests of the decoding; waits like the others.
    bool write(const std::vector<std::pair<int, std::pair<int, int>>> &records);  // {type, {code, value}}

private:
    int fd_ = -1;
    int device_ = -1;
    uint64_t written_ = 0;
};

class MMSTestKit {
public:
    // Starts the kit on the memory display; config gives fonts, themes and
    // languages (its device entries are not used).
    explicit MMSTestKit(const MMSConfig &config = MMSConfig(), int width = 800, int height = 480);
    ~MMSTestKit();  // mmsRelease
    bool ok() const { return ok_; }

    MMSTestClock &clock() { return *clock_; }
    MMSScriptedTouch &touch() { return *touch_; }
    void advance(int ms) { clock_->advance(ms); }

    // What the framebuffer shows.
    MMSFBSurface screen() const;
    MMSFBColor pixel(int x, int y) const;
    bool savePNG(const std::string &path) const;
    int refreshCount() const;

private:
    bool ok_ = false;
    std::shared_ptr<MMSTestClock> clock_;
    std::unique_ptr<MMSScriptedTouch> touch_;
};
