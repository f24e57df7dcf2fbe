// BrowserCtrl: the recording browser. It lists the card's recordings four
// a page in six tabs (all folders merged, then NORMAL, PARK, EVENT, MANUAL,
// MYFOLDER), opens on the newest page, pages with wrap-around, and plays a
// tapped entry on the player (PlayerCtrl), which asks it for the next or
// previous entry. The live screen's offer after parking opens it on the
// event recordings of a time range. While it is open the recorder is told
// to prepare for playback; closing it stops any playback.
//
// Touch: tabs (y up to 90) and the five bottom buttons (y from 389) become
// a code handled on the 1 ms input timer; a released list item plays at
// once on the kit's input thread.
//
// Threads: show from any thread (uiMutex); the hooks and the list items'
// play on the kit's input thread; runHandleInput on the input timer's
// thread; runRecordEvent on the dispatcher; onPlayNextOrPrevFile on the
// thread that emits the player's signal.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingList.h"
#include "core/BaseCtrl.h"

class PlayerCtrl;
class MMSMenuWidget;

class BrowserCtrl : public BaseCtrl {
public:
    BrowserCtrl();

    enum Code {
        NONE = 0,
        TAB_ALL = 1,  // 2..6: the folder tabs
        TAB_NORMAL,
        TAB_PARK,
        TAB_EVENT,
        TAB_MANUAL,
        TAB_KEEP,
        BOTTOM_PAGE = 7,  // three pages on
        NEXT_PAGE,
        TOP_PAGE,  // three pages back
        FRONT_PAGE,
        SAVE = 11,
    };

    void startHandleInputTimer() override;
    void runHandleInput() override;
    void runRecordEvent(const std::string &status, const std::string &value) override;
    void runTimeOutEvent() override { show(false); }
    bool init() override;
    bool loadDialog() override;
    void show(bool open) override;
    bool unloadDialog() override;
    bool loadingCurrentWindows() override;
    void buttons_getPress(MMSWindow *window, int x, int y) override;
    MMSWidget *buttons_getRelese(MMSWindow *window, int x, int y) override;

    void openEventFileList(time_t from, time_t to);
    void onPlayNextOrPrevFile(bool next);
    void playFile(const std::string &indexText);

    void loadAllLists();
    void loadDirFileLists(const std::string &folder);
    void loadDirEvtFileLists(const std::string &folder, time_t from, time_t to);

    // The card's mount point (tests move it).
    std::string cardRoot = "/mnt/SD0";

    PlayerCtrl *player() const { return playerCtrl; }
    std::vector<std::string> files() const;
    ListPages paging() const;
    int currentTab() const { return tab_; }
    int currentIndex() const { return currentIndex_; }

protected:
    bool onPageInput(MMSWindow *window, MMSInputEvent *ev) override;

private:
    std::string folderOf(int tab) const;
    void clearList();
    void clearItems();
    void fillPage(int start);
    void showPageCount();
    void setCurrentTab(int tab);
    void afterListing();
    void send(int command, int param);
    void releaseImages();
    std::string imageFolder() const;

    std::atomic<int> pressedCode{NONE};
    MMSWidget *save_ = nullptr, *bottomPage_ = nullptr, *nextPage_ = nullptr, *topPage_ = nullptr,
              *frontPage_ = nullptr;
    MMSWidget *tabs_[6] = {};
    MMSWidget *filesLabel_ = nullptr;
    MMSMenuWidget *fileItems_ = nullptr;
    MMSWidget *items_[4] = {};
    PlayerCtrl *playerCtrl = nullptr;

    mutable std::mutex listMutex_;  // fileList and pages against the players' thread
    std::vector<std::string> fileList;
    ListPages pages_;
    std::atomic<int> currentIndex_{0};
    std::atomic<int> tab_{0};
};
