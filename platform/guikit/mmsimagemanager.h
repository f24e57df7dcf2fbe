// The image cache: pictures loaded from PNG files, shared by every widget
// that shows the same file and counted per assignment. Screens release
// their pictures by folder and file name when they close; a release only
// drops the cache's count, the pixels stay alive while a widget still
// draws them (widgets hold their own handle).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "mmsfbsurface.h"

class MMSImageManager {
public:
    // The picture of a file, with one more reference; null (and one log
    // line) when it cannot be read.
    std::shared_ptr<MMSFBSurface> getImage(const std::string &path);
    // One reference less for folder + "/" + file; at 0 the entry leaves the
    // cache. Names that are not cached are ignored.
    void releaseImage(const std::string &folder, const std::string &file);
    void releaseImage(const std::string &path);

    int getReferences(const std::string &path) const;  // 0 when not cached
    size_t size() const;

    // Folder and file name of a path, normalised ("a//b/./c.png" gives
    // "a/b" and "c.png"), so the same file is one entry however it is named.
    static std::pair<std::string, std::string> splitPath(const std::string &path);

private:
    struct Entry {
        std::shared_ptr<MMSFBSurface> image;
        int refs = 0;
    };
    mutable std::mutex m_;
    std::map<std::pair<std::string, std::string>, Entry> cache_;
};
