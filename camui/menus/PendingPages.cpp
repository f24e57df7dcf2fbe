/*
 * Keeps a placeholder listed among the pages with its time-out and input events unregistered; a
 * request to close returns without logging.
 */
#include "PendingPages.h"

#include "core/CamLog.h"
#include "core/Globals.h"

PendingPage::PendingPage(const std::string &name, bool fromMainMenu) : fromMainMenu_(fromMainMenu) {
    ctrlName = name;
    unregisterTimeOutEvent();
    unregisterHandleInputEvent();
    ctrlListAppend(this);
}

void PendingPage::show(bool open) {
    if (!open) return;
    CAMLOG(ctrlName.c_str(), "%s is not built yet", ctrlName.c_str());
    if (fromMainMenu_) menuPageOpening = 0;
}
