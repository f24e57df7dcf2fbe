// Shared pieces of the kit's tests: the kit on the test display with the
// project's themes and languages, working in the build tree (where the
// generated pictures are), and a bounded wait for another thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "guikit/mmsgui.h"
#include "guikit/mmstestkit.h"

inline MMSConfig testConfig() {
    MMSConfig c;
    c.themeDir = std::string(GUIKIT_SOURCE_DIR) + "/share/themes";
    c.languageDir = std::string(GUIKIT_SOURCE_DIR) + "/share/language";
    c.fonts = MMSFontManager::debianDefaults();
    return c;
}

inline std::string fixture(const std::string &name) { return std::string(GUIKIT_FIXTURES) + "/" + name; }

// Polls a condition that another thread makes true; false after the bound.
template <class F>
bool eventually(F f, int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class KitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, chdir(GUIKIT_BUILD_DIR));
        kit = std::make_unique<MMSTestKit>(testConfig());
        ASSERT_TRUE(kit->ok());
    }
    void TearDown() override { kit.reset(); }
    MMSScriptedTouch &touch() { return kit->touch(); }

    std::unique_ptr<MMSTestKit> kit;
};
