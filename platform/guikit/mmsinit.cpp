/*
 * Reads the XML configuration, builds the kit's global objects from it and takes them down again.
 * The display comes first, then the window manager built on it, then the event dispatcher and last
 * the input manager, whose thread feeds the window manager; mmsRelease goes the other way. A set
 * mmsWindowManager marks a running kit, and start, end and mmsIsInitialised all test it.
 */
#include "mmsinit.h"

#include "mmsevent.h"
#include "mmsfb.h"
#include "mmsinputmanager.h"
#include "mmslog.h"
#include "mmswindow.h"
#include "mmswindowmanager.h"
#include "mmsxml.h"

MMSFB *mmsfb = nullptr;

bool MMSConfig::load(const std::string &path, std::string &error) {
    mmsxml::Doc doc = mmsxml::readFile(path, error);
    if (!doc) {
        error = path + ": " + error;
        return false;
    }
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!root || mmsxml::name(root) != "diskorc") {
        error = path + ": the root element must be <diskorc>";
        return false;
    }
    // Filled apart from *this, so a file refused halfway leaves the caller's settings untouched.
    // Settings the file does not mention end at the built-in defaults, not at what this object
    // held before.
    MMSConfig c;
    c.fonts.clear();
    for (xmlNode *n = root->children; n; n = n->next) {
        if (!mmsxml::isElement(n)) continue;
        auto a = mmsxml::attributes(n);
        std::string kind = mmsxml::name(n);
        if (kind == "graphics") {
            if (a.count("device")) c.fbDevice = a["device"];
        } else if (kind == "input") {
            // The lookup gives an empty string for an attribute that is absent, so a missing and
            // an empty device are refused alike.
            if (a["device"].empty()) return error = path + ": <input> without device", false;
            c.inputDevices.push_back(a["device"]);
        } else if (kind == "font") {
            MMSFontFile f;
            f.path = a["path"];
            if (f.path.empty()) return error = path + ": <font> without path", false;
            if (a.count("index") && !mmsxml::parseInt(a["index"], f.index))
                return error = path + ": <font> index '" + a["index"] + "' is not a number", false;
            c.fonts.push_back(f);
        } else if (kind == "theme") {
            if (a.count("dir")) c.themeDir = a["dir"];
            if (a.count("name")) c.theme = a["name"];
        } else if (kind == "language") {
            if (a.count("dir")) c.languageDir = a["dir"];
            if (a.count("code") && !mmsxml::parseInt(a["code"], c.language))
                return error = path + ": <language> code '" + a["code"] + "' is not a number", false;
        } else {
            error = path + ":" + std::to_string(xmlGetLineNo(n)) + ": unknown element <" + kind + ">";
            return false;
        }
    }
    *this = c;
    return true;
}

bool mmsInit(int, int, char *[], const std::string &configFile, const std::string &, const std::string &) {
    MMSInitSetup setup;
    std::string err;
    if (!setup.config.load(configFile, err)) {
        MMS_LOG("%s", err.c_str());
        return false;
    }
    return mmsInit(setup);
}

bool mmsIsInitialised() { return mmsWindowManager != nullptr; }

bool mmsInit(const MMSInitSetup &setup) {
    // A second call succeeds without looking at its setup: the running kit keeps its display,
    // clock and configuration.
    if (mmsWindowManager) return true;
    auto dev = std::make_unique<MMSFBDev>();
    bool ok = setup.memoryDisplay ? dev->openMemory(setup.memoryWidth, setup.memoryHeight)
                                  : dev->openDevice(setup.config.fbDevice);
    if (!ok) return false;
    // Set only after the display has opened, so a failed start leaves the current clock as it was.
    if (setup.clock) MMSClock::setCurrent(setup.clock);
    mmsfb = new MMSFB(std::move(dev));
    MMSWindowManager::Resources res;
    res.fonts = setup.config.fonts;
    res.themeDir = setup.config.themeDir;
    res.languageDir = setup.config.languageDir;
    mmsWindowManager = new MMSWindowManager(*mmsfb, res);
    mmsWindowManager->setThemeAndLanguage(setup.config.theme, setup.config.language);
    mmsEventDispatcher = new MMSEventDispatcher();
    // Comes last because its constructor starts the input thread, which passes events to the
    // window manager as soon as a device delivers them.
    mmsInputManager = new MMSInputManager(*mmsWindowManager);
    for (const std::string &d : setup.config.inputDevices) mmsInputManager->addDevice(d);
    return true;
}

void mmsRelease() {
    if (!mmsWindowManager) return;
    // This joins the input thread, so no input event can reach a window while the windows are
    // deleted below.
    delete mmsInputManager;
    mmsInputManager = nullptr;
    delete mmsEventDispatcher;
    mmsEventDispatcher = nullptr;
    // Top-level windows delete their child windows.
    for (;;) {
        // Fetched anew in each round, because deleting a window may take its children along and
        // leave stale pointers in an earlier list. The last window without a parent goes first;
        // the loop relies on a deleted window leaving this list.
        std::vector<MMSWindow *> left = mmsWindowManager->getWindows();
        MMSWindow *top = nullptr;
        for (MMSWindow *w : left)
            if (!w->getParent()) top = w;
        if (!top && !left.empty()) top = left.front();
        if (!top) break;
        delete top;
    }
    delete mmsWindowManager;
    mmsWindowManager = nullptr;
    delete mmsfb;
    mmsfb = nullptr;
    MMSClock::setCurrent(nullptr);
}
