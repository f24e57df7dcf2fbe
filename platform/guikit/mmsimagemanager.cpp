/*
 * Shares decoded PNG pictures by counting references per normalised folder and file name. getImage
 * adds one reference for each call that succeeds and releaseImage takes one away, so the two must
 * be paired. The map is only touched with m_ held.
 */
#include "mmsimagemanager.h"

#include <filesystem>

#include "mmslog.h"

std::pair<std::string, std::string> MMSImageManager::splitPath(const std::string &path) {
    std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    return {p.parent_path().string(), p.filename().string()};
}

std::shared_ptr<MMSFBSurface> MMSImageManager::getImage(const std::string &path) {
    if (path.empty()) return nullptr;
    auto key = splitPath(path);
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            it->second.refs++;
            return it->second.image;
        }
    }
    // Decoded outside the lock: a large picture does not hold up the others.
    std::string err;
    auto img = MMSFBSurface::loadPNG(path, &err);
    if (!img) {
        MMS_LOG("cannot load picture %s: %s", path.c_str(), err.c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> g(m_);
    // The lock was free during decoding, so another thread may have stored the same file
    // meanwhile. Its picture is then kept and this one dropped, and both callers share one surface
    // with refs at 2.
    Entry &e = cache_[key];
    if (!e.image) e.image = img;
    e.refs++;
    return e.image;
}

void MMSImageManager::releaseImage(const std::string &folder, const std::string &file) {
    // A folder that already ends in a slash gives a doubled one here, which splitPath removes.
    releaseImage(folder + "/" + file);
}

void MMSImageManager::releaseImage(const std::string &path) {
    std::lock_guard<std::mutex> g(m_);
    auto it = cache_.find(splitPath(path));
    if (it == cache_.end()) return;
    if (--it->second.refs <= 0) cache_.erase(it);
}

int MMSImageManager::getReferences(const std::string &path) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = cache_.find(splitPath(path));
    return it == cache_.end() ? 0 : it->second.refs;
}

size_t MMSImageManager::size() const {
    std::lock_guard<std::mutex> g(m_);
    return cache_.size();
}
