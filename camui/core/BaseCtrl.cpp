#include "BaseCtrl.h"

#include <mutex>

#include "guikit/mmstimer.h"

namespace {

std::mutex g_listMutex;
std::vector<BaseCtrl *> g_ctrlList;

}  // namespace

BaseCtrl::BaseCtrl() = default;

BaseCtrl::~BaseCtrl() {
    inputTimerConnection.disconnect();
    delete inputTimer;
}

void BaseCtrl::runRecordEvent(const std::string &, const std::string &) {}

void ctrlListAppend(BaseCtrl *c) {
    std::lock_guard<std::mutex> g(g_listMutex);
    g_ctrlList.push_back(c);
}

std::vector<BaseCtrl *> ctrlListSnapshot() {
    std::lock_guard<std::mutex> g(g_listMutex);
    return g_ctrlList;
}
