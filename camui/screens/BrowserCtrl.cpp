/*
 * Shows recordings in pages under six tabs and plays the one touched. Pressing marks a widget
 * selected, and releasing over the same widget makes it an action: tabs and buttons travel as
 * pressedCode to the input timer's handler, while an entry is played straight from the release.
 * Every listing takes the same path: clear, collect, move the result into fileList, open the last
 * page, draw. fileList and pages_ are guarded by listMutex_, so methods copy what they need and
 * draw without the lock. The player's signal comes back to step currentIndex_ to a neighbouring
 * file.
 */
#include "BrowserCtrl.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "PlayerCtrl.h"
#include "core/CamLog.h"
#include "core/Display.h"
#include "core/Globals.h"
#include "core/SysFunc.h"
#include "core/SystemMsgQ.h"
#include "guikit/mmsimagemanager.h"
#include "guikit/mmsinputevent.h"
#include "guikit/mmswidget.h"
#include "guikit/mmswindow.h"
#include "menus/PageServices.h"
#include "menus/SettingsPage.h"
#include "shared/system_msg.h"

namespace {

// The two tables run in parallel: index 3 is the tab "play_list_e" and the folder "EVENT". Index 0
// is the tab of all folders and has none of its own, which is why loadAllLists starts at 1.
const char *const kTabs[6] = {"play_list_a", "play_list_n", "play_list_p", "play_list_e", "play_list_c", "play_list_k"};
const char *const kFolders[6] = {"", "NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"};

// Pictures of the browser's dialog, released when it closes.
const char *const kImages[] = {
    "btn_thumb_save_n.png",   "btn_thumb_save_p.png",     "btn_thumb_top_n.png",     "btn_thumb_top_p.png",
    "btn_thumb_front_n.png",  "btn_thumb_front_p.png",    "btn_thumb_next_n.png",    "btn_thumb_next_p.png",
    "btn_thumb_bottom_n.png", "btn_thumb_bottom_p.png",   "btn_thumb_all_n.png",     "btn_thumb_all_p.png",
    "btn_thumb_normal_n.png", "btn_thumb_normal_p.png",   "btn_thumb_park_n.png",    "btn_thumb_park_p.png",
    "btn_thumb_event_n.png",  "btn_thumb_event_p.png",    "btn_thumb_manual_n.png",  "btn_thumb_manual_p.png",
    "btn_thumb_keep_n.png",   "btn_thumb_keep_p.png",     "img_thumb_centerbg.png",  "img_thumb_item_n.png",
    "img_thumb_item_p.png",   "img_thumb_bottombg.png",   "img_thumb_tabbg.png",     "text_front_n.png",
    "text_front_p.png",       "text_frontrear_n.png",     "text_frontrear_p.png",
};

// Accepts null, so widgets that are not bound count as not hit.
bool contains(MMSWidget *w, int x, int y) { return w && w->getGeometry().contains(x, y); }

}  // namespace

BrowserCtrl::BrowserCtrl() {
    ctrlName = "BrowserCtrl";
    dialogFile = "browser.xml";
    browserCtrl = this;
    unregisterTimeOutEvent();
    unregisterPlayerEvent();
    unregisterHandleInputEvent();
    ctrlListAppend(this);
    pressedCode = NONE;
    playerCtrl = new PlayerCtrl();
    playerCtrl->nextFileSignal.connect(sigc::mem_fun(*this, &BrowserCtrl::onPlayNextOrPrevFile));
}

// Without a queue the message is silently dropped.
void BrowserCtrl::send(int command, int param) {
    if (systemMsgQ) systemMsgQ->sendQ(200, command, param);
}

std::string BrowserCtrl::imageFolder() const { return silverTheme ? "share/silver_images/browser/" : "share/images/browser/"; }

// Tab 3 gives cardRoot + "/EVENT".
std::string BrowserCtrl::folderOf(int tab) const { return cardRoot + "/" + kFolders[tab]; }

// Returns a copy, so callers can walk the list without holding the lock while another listing
// replaces it.
std::vector<std::string> BrowserCtrl::files() const {
    std::lock_guard<std::mutex> g(listMutex_);
    return fileList;
}

ListPages BrowserCtrl::paging() const {
    std::lock_guard<std::mutex> g(listMutex_);
    return pages_;
}

bool BrowserCtrl::loadDialog() { return BaseCtrl::loadDialog(); }

bool BrowserCtrl::init() {
    struct {
        const char *name;
        MMSWidget **at;
    } bind[] = {{"save", &save_},           {"bottom_page", &bottomPage_}, {"next_page", &nextPage_},
                {"top_page", &topPage_},     {"front_page", &frontPage_},   {kTabs[0], &tabs_[0]},
                {kTabs[1], &tabs_[1]},       {kTabs[2], &tabs_[2]},         {kTabs[3], &tabs_[3]},
                {kTabs[4], &tabs_[4]},       {kTabs[5], &tabs_[5]},         {"files", &filesLabel_}};
    // Cleared before the search because a missing widget ends it halfway, and the remaining
    // pointers would still belong to an earlier dialog.
    for (auto &b : bind) *b.at = nullptr;
    fileItems_ = nullptr;
    for (auto &b : bind) {
        *b.at = pageWindow->findWidget(b.name);
        if (!*b.at) return false;
    }
    fileItems_ = dynamic_cast<MMSMenuWidget *>(pageWindow->findWidget("file_items"));
    if (!fileItems_) return false;
    fileItems_->clear();
    for (auto &item : items_) {
        item = fileItems_->newItem();
        if (!item) return false;
        // Empty data marks a slot without a recording; touches pass over such slots.
        item->setData("");
    }
    return true;
}

bool BrowserCtrl::loadingCurrentWindows() {
    bool ok = BaseCtrl::loadingCurrentWindows();
    // Two failures are told apart here: without a window there is nothing to undo, while a window
    // whose setup failed has to be unloaded.
    if (!pageWindow) return false;
    if (!ok) {
        // A dialog without the browser's widgets is not shown at all.
        unloadDialog();
        return false;
    }
    // Registered once the widgets are bound, so a dialog that was refused receives no player
    // events.
    registerPlayerEvent();
    return true;
}

void BrowserCtrl::releaseImages() {
    if (!mainWindow) return;
    MMSImageManager *images = mainWindow->getImageManager();
    if (!images) return;
    for (const char *file : kImages) {
        images->releaseImage("share/images/browser", file);
        images->releaseImage("share/images/browser", file);
    }
}

bool BrowserCtrl::unloadDialog() {
    // Player events are cut off first, before the widgets go away.
    unregisterPlayerEvent();
    // Noted now because the base class drops the window below, and the quit message is meant for a
    // browser that was loaded.
    bool had = pageWindow != nullptr;
    if (pageWindow) {
        if (pageWindow->isShown()) {
            pageWindow->hide();
            pageWindow->waitUntilHidden();
        }
        releaseImages();
    }
    bool r = BaseCtrl::unloadDialog();
    // The widgets went with the window. Null pointers make the touch and drawing code skip them
    // until the next init.
    save_ = bottomPage_ = nextPage_ = topPage_ = frontPage_ = filesLabel_ = nullptr;
    for (auto &t : tabs_) t = nullptr;
    for (auto &i : items_) i = nullptr;
    fileItems_ = nullptr;
    if (had) send(MSG_UI_PLAYER_QUIT, 0);
    return r;
}

void BrowserCtrl::show(bool open) {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (open) {
        // Opening a browser that is already loaded keeps its list and page and just clears
        // menuPageOpening.
        if (!pageWindow) {
            // Raised before the dialog loads and kept at 1 until the browser closes; a failed load
            // takes it back.
            menuOpening = 1;
            send(MSG_UI_SET_DISP_MODE, 2);
            BaseCtrl::show(true);
            if (!pageWindow) {
                menuOpening = 0;
                menuPageOpening = 0;
                return;
            }
            loadAllLists();
            // Lives to the end of this block, so it covers both messages.
            TouchOff off;
            send(MSG_UI_PLAYER_READY, 0);
            send(MSG_UI_SET_ZOOM, 0);
        }
        menuPageOpening = 0;
        return;
    }
    if (pageWindow) {
        // The player's windows lie over the browser's: they go first.
        if (playerCtrl->isShown()) playerCtrl->show(false);
        send(MSG_UI_PLAYER_QUIT, 0);
        send(MSG_UI_SET_DISP_MODE, 0);
        BaseCtrl::show(false);
        // Emptied after the window is gone, so no drawn entry refers to an index that no longer
        // exists.
        std::lock_guard<std::mutex> g(listMutex_);
        fileList.clear();
        pages_ = ListPages();
    }
    // Reached even if no window was loaded, so these two states are reset by every close.
    setPlayerRunning(false);
    menuOpening = 0;
}

// Works on an open browser too: the list shown is then replaced by the event recordings of the
// given time range.
void BrowserCtrl::openEventFileList(time_t from, time_t to) {
    std::lock_guard<std::recursive_mutex> ui(uiMutex());
    if (!pageWindow) {
        BaseCtrl::show(true);
        if (!pageWindow) {
            menuPageOpening = 0;
            return;
        }
    }
    send(MSG_UI_PLAYER_READY, 0);
    send(MSG_UI_SET_ZOOM, 0);
    // Turns the code into a tab index. runHandleInput subtracts TAB_ALL for the same purpose, so
    // this form relies on TAB_ALL being 1.
    loadDirEvtFileLists(folderOf(TAB_EVENT - 1), from, to);
    setCurrentTab(TAB_EVENT - 1);
    lcdRefresh();
    if (menuPageOpening) menuPageOpening = 0;
}

void BrowserCtrl::runRecordEvent(const std::string &status, const std::string &) {
    // Other statuses are ignored.
    if (status == "fps") pagePopups().hidePopup();
}

// ---- lists -----------------------------------------------------------------------------

void BrowserCtrl::clearItems() {
    for (MMSWidget *item : items_) {
        if (!item) continue;
        for (const char *label : {"prefix", "surfix"})
            if (auto *l = dynamic_cast<MMSLabelWidget *>(item->findWidget(label))) l->setText("", false);
        if (auto *img = dynamic_cast<MMSImageWidget *>(item->findWidget("type"))) {
            img->setImage("", false);
            img->setSelImage("", false);
        }
        item->setData("");
        item->setSelected(false, false);
    }
    // Drawn now: a folder without recordings fills no page, and would keep
    // showing the entries of the tab before.
    if (fileItems_) fileItems_->refresh();
}

void BrowserCtrl::clearList() {
    clearItems();
    // The count is reset here because afterListing returns early for an empty folder and leaves
    // this text standing.
    if (auto *l = dynamic_cast<MMSLabelWidget *>(filesLabel_)) l->setText("0/0");
    std::lock_guard<std::mutex> g(listMutex_);
    fileList.clear();
    pages_ = ListPages();
}

void BrowserCtrl::fillPage(int start) {
    std::vector<std::string> list = files();
    clearItems();
    for (int i = start; i < start + ListPages::kPerPage && i < int(list.size()); ++i) {
        // The slot counts from the page's start, while the data stored below is the index in the
        // whole list: with start 8, slot 1 carries "9", and playFile looks up entry 9.
        MMSWidget *item = items_[i - start];
        if (!item) continue;
        std::string date, time;
        entryTexts(list[i], &date, &time);
        if (auto *l = dynamic_cast<MMSLabelWidget *>(item->findWidget("prefix"))) l->setText(date, false);
        if (auto *l = dynamic_cast<MMSLabelWidget *>(item->findWidget("surfix"))) l->setText(time, false);
        // The picture tells recordings with two channels from those with one, in a normal and a
        // selected version.
        if (auto *img = dynamic_cast<MMSImageWidget *>(item->findWidget("type"))) {
            std::string kind = isTwoChannels(list[i]) ? "text_frontrear" : "text_front";
            img->setImage(imageFolder() + kind + "_n.png", false);
            img->setSelImage(imageFolder() + kind + "_p.png", false);
        }
        item->setData(std::to_string(i));
    }
    if (fileItems_) fileItems_->refresh();
}

void BrowserCtrl::showPageCount() {
    ListPages p = paging();
    if (auto *l = dynamic_cast<MMSLabelWidget *>(filesLabel_))
        l->setText(p.count ? std::to_string(p.pageNo) + "/" + std::to_string(p.pages()) : "0/0");
}

// Count, page and start are settled under one lock, so they belong to the same list. Drawing
// follows after the release because fillPage and showPageCount take the mutex themselves.
void BrowserCtrl::afterListing() {
    int start;
    {
        std::lock_guard<std::mutex> g(listMutex_);
        pages_.count = int(fileList.size());
        if (!pages_.count) return;
        pages_.openLast();
        start = pages_.pageStart;
    }
    fillPage(start);
    showPageCount();
}

void BrowserCtrl::setCurrentTab(int tab) {
    tab_ = tab;
    for (int i = 0; i < 6; ++i) {
        if (!tabs_[i]) continue;
        bool current = i == tab;
        tabs_[i]->setSelected(current);
        tabs_[i]->setActivated(current);
        // The "S" remembers the current tab apart from its highlight, which a press may give to
        // another tab; buttons_getRelese reads it to restore the right one.
        tabs_[i]->setData(current ? "S" : "");
    }
}

void BrowserCtrl::loadAllLists() {
    clearList();
    setCurrentTab(0);
    std::vector<std::string> all;
    // The folders are read without the lock, since reading the card may take long; the finished
    // list is then moved in at once.
    for (int tab = 1; tab < 6; ++tab) listRecordings(folderOf(tab), all);
    // The folders' lists are merely appended to one another, so they need a common order. Being
    // stable, the sort leaves recordings that compare equal in folder order.
    std::stable_sort(all.begin(), all.end(), compareFileName);
    {
        std::lock_guard<std::mutex> g(listMutex_);
        fileList = std::move(all);
    }
    afterListing();
}

void BrowserCtrl::loadDirFileLists(const std::string &folder) {
    clearList();
    CAMLOG(ctrlName.c_str(), "TopDir = %s", folder.c_str());
    std::vector<std::string> list;
    listRecordings(folder, list);
    {
        std::lock_guard<std::mutex> g(listMutex_);
        fileList = std::move(list);
    }
    afterListing();
}

void BrowserCtrl::loadDirEvtFileLists(const std::string &folder, time_t from, time_t to) {
    clearList();
    CAMLOG(ctrlName.c_str(), "TopDir = %s", folder.c_str());
    std::vector<std::string> list;
    listRecordings(folder, list);
    // Filtered before the list is moved in, so indexes and page count refer to the kept recordings
    // alone.
    keepTimeRange(list, from, to);
    {
        std::lock_guard<std::mutex> g(listMutex_);
        fileList = std::move(list);
    }
    afterListing();
}

// ---- touch -----------------------------------------------------------------------------

bool BrowserCtrl::onPageInput(MMSWindow *window, MMSInputEvent *ev) {
    if (clickPending) return true;
    MMSWidget *w = window_onBeforeHandleInput(window, ev);
    if (!w) return true;
    int code = NONE;
    for (int i = 0; i < 6; ++i)
        if (w == tabs_[i]) code = TAB_ALL + i;
    if (w == bottomPage_) code = BOTTOM_PAGE;
    if (w == nextPage_) code = NEXT_PAGE;
    if (w == topPage_) code = TOP_PAGE;
    if (w == frontPage_) code = FRONT_PAGE;
    if (w == save_) code = SAVE;
    if (code == NONE) return true;
    // Code and flag are set before the timer starts, since its handler reads the code.
    pressedCode = code;
    clickPending = true;
    startHandleInputTimer();
    return true;
}

void BrowserCtrl::startHandleInputTimer() {
    BaseCtrl::startHandleInputTimer();
    // If the base class has taken clickPending back, the click was not accepted, and its code must
    // not be left for a later run.
    if (!clickPending) pressedCode = NONE;  // dropped
}

void BrowserCtrl::buttons_getPress(MMSWindow *, int x, int y) {
    if (!pageWindow || clickPending || pagePopups().isPopupPending()) return;
    if (y >= 389) {
        std::vector<MMSWidget *> buttons{save_};
        // Below a full page the paging buttons are not marked, and because the release demands a
        // marked button, they do nothing.
        if (paging().count >= ListPages::kPerPage)
            buttons = {save_, bottomPage_, nextPage_, topPage_, frontPage_};
        // Sets each button to whether it lies under the finger, which also unmarks one pressed
        // before.
        for (MMSWidget *b : buttons)
            if (b) b->setSelected(contains(b, x, y));
    }
    if (y <= 90) {
        for (MMSWidget *t : tabs_)
            if (contains(t, x, y)) {
                t->setSelected(true);
                break;
            }
    }
    // The bands overlap by a row: y 90 is tested for tabs and entries, y 389 for buttons and
    // entries. The geometry test decides.
    if (y >= 90 && y < 390) {
        for (MMSWidget *item : items_)
            if (item && !item->getData().empty() && contains(item, x, y)) item->setSelected(true);
    }
}

MMSWidget *BrowserCtrl::buttons_getRelese(MMSWindow *, int x, int y) {
    if (!pageWindow || pagePopups().isPopupPending()) return nullptr;
    MMSWidget *released = nullptr;

    int hit = -1;
    for (int i = 0; i < 6; ++i)
        if (tabs_[i] && tabs_[i]->isSelected() && contains(tabs_[i], x, y)) {
            hit = i;
            break;
        }
    if (hit >= 0) {
        released = tabs_[hit];
        playClick(true);
    }
    int current = hit;
    // No tab was hit: the one carrying "S" is looked up, and setting it again removes the
    // highlight a cancelled press left on another.
    if (current < 0)
        for (int i = 0; i < 6; ++i)
            if (tabs_[i] && tabs_[i]->getData() == "S") current = i;
    if (current >= 0) setCurrentTab(current);

    for (MMSWidget *b : {save_, bottomPage_, nextPage_, topPage_, frontPage_}) {
        if (!b) continue;
        // The first hit wins, and a tab hit above rules the buttons out; the marks are removed in
        // either case.
        if (!released && b->isSelected() && contains(b, x, y)) {
            released = b;
            playClick(true);
        }
        b->setSelected(false);
    }

    std::string play;
    for (MMSWidget *item : items_) {
        if (!item) continue;
        if (play.empty() && item->isSelected() && !item->getData().empty() && contains(item, x, y)) {
            playClick(true);
            // Kept until the loop is over, so every entry is unmarked before the player opens.
            play = item->getData();
        }
        item->setSelected(false);
    }
    // An entry gives no released widget, so onPageInput starts no timer for it and playing begins
    // within the release.
    if (!play.empty()) playFile(play);
    return released;
}

void BrowserCtrl::runHandleInput() {
    int code = pressedCode;
    if (code == SAVE) {
        // This button closes the browser.
        show(false);
    } else if (code >= TAB_ALL && code <= FRONT_PAGE) {
        {
            // Ends with the inner block, before lcdRefresh, so the changes appear together in that
            // one refresh.
            RefreshOff off;
            if (code == TAB_ALL) {
                loadAllLists();
            } else if (code <= TAB_KEEP) {
                loadDirFileLists(folderOf(code - TAB_ALL));
                setCurrentTab(code - TAB_ALL);
            } else {
                int start;
                {
                    std::lock_guard<std::mutex> g(listMutex_);
                    // The bottom and top buttons jump three pages instead of going to the ends;
                    // next and front move by one.
                    int moves = code == BOTTOM_PAGE || code == TOP_PAGE ? 3 : 1;
                    bool forward = code == BOTTOM_PAGE || code == NEXT_PAGE;
                    for (int i = 0; i < moves; ++i) forward ? pages_.next() : pages_.prev();
                    start = pages_.pageStart;
                }
                // With an empty list the cleared page and its "0/0" stay as they are.
                if (paging().count) {
                    fillPage(start);
                    showPageCount();
                }
            }
            pageSleepMs(50);
        }
        lcdRefresh();
    }
    pressedCode = NONE;
}

// ---- playing ---------------------------------------------------------------------------

void BrowserCtrl::playFile(const std::string &indexText) {
    int index = atoi(indexText.c_str());
    std::string path;
    {
        std::lock_guard<std::mutex> g(listMutex_);
        // The index comes from a drawn entry, and the list may have been replaced or emptied
        // since.
        if (index < 0 || index >= int(fileList.size())) return;
        path = fileList[index];
    }
    // Set before the name is checked, so next and previous count from this entry even if it is not
    // played.
    currentIndex_ = index;
    // The listing takes ".AVI" as well: so does the player.
    std::string base = baseName(path);
    // Compares the last three letters without regard to case; names shorter than four characters
    // are refused first, which keeps the pointer arithmetic inside the string.
    if (base.size() < 4 || strcasecmp(base.c_str() + base.size() - 3, "avi") != 0) return;
    // Put up before the player opens, so it covers the time until the recording runs.
    pagePopups().showloadingWindow(10);
    playerCtrl->show(true);
    playerCtrl->play(path);
}

void BrowserCtrl::onPlayNextOrPrevFile(bool next) {
    // While the mode changes no further file is started: the player quits and the browser closes
    // with it.
    if (isModeChanging()) {
        playerCtrl->quitPlayer();
        show(false);
        return;
    }
    int count = int(files().size());
    int index = currentIndex_;
    if (next) {
        // With 5 files and index 4, next gives 5, which equals the count and means the end. That
        // value is kept, so previous then leads to 4, the last file. An empty list ends here as
        // well.
        index = std::min(count, index + 1);
        if (index == count) {
            currentIndex_ = index;
            pagePopups().showloadingWindow(1);
            CAMLOG(ctrlName.c_str(), "Next End");
            playerCtrl->quitPlayer();
            setPlayerRunning(false);
            // Waits for the popup to go, refreshing the display meanwhile, for 200 rounds of 10 ms
            // at most, so about 2 seconds.
            for (int i = 0; i < 200 && pagePopups().isPopupPending(); ++i) {
                lcdRefresh();
                pageSleepMs(10);
            }
            startDisplayTimeOut();
            return;
        }
    } else {
        // Previous on the first file stays at 0 and plays it again.
        index = std::max(0, index - 1);
    }
    // Kept even if the file turns out to be missing, so the next request moves on from there
    // instead of trying it again.
    currentIndex_ = index;
    std::string path;
    {
        std::lock_guard<std::mutex> g(listMutex_);
        if (index < int(fileList.size())) path = fileList[index];
    }
    // The list is as old as its last listing, so a file may have been deleted since. An index
    // beyond a list that shrank leaves the path empty and ends here too.
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
        if (next) {
            pagePopups().showloadingWindow(1);
            for (int i = 0; i < 200 && pagePopups().isPopupPending(); ++i) {
                lcdRefresh();
                pageSleepMs(10);
            }
        }
        CAMLOG(ctrlName.c_str(), "Not Exist File");
        playerCtrl->quitPlayer();
        setPlayerRunning(false);
        startDisplayTimeOut();
        return;
    }
    CAMLOG(ctrlName.c_str(), "%s", path.c_str());
    // Goes through playFile as a touch does, so the bounds and name checks apply again.
    playFile(std::to_string(index));
}
