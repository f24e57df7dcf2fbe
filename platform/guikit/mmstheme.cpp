/*
 * Loads a theme's attribute defaults and a language's texts from XML files. Each set is built
 * without the lock and then swapped in under it, so readers see the old set or the new one and do
 * not wait for file reading. They differ on failure: an unreadable theme leaves the current one in
 * place, while an unreadable language still becomes the current one, with an empty table.
 */
#include "mmstheme.h"

#include "mmslog.h"
#include "mmsxml.h"

const MMSTheme::Attributes &MMSTheme::defaults(const std::string &kind) const {
    // Static, so that a reference can be returned for a kind the theme does not name. Otherwise
    // the reference points into the theme, which the caller must keep alive while using it.
    static const Attributes none;
    auto it = defaults_.find(kind);
    return it == defaults_.end() ? none : it->second;
}

MMSThemeManager::MMSThemeManager(const std::string &themeDir)
    : dir_(themeDir), current_(std::make_shared<MMSTheme>("default")) {}

bool MMSThemeManager::loadTheme(const std::string &name) {
    std::string path = dir_ + "/" + name + "/theme.xml";
    std::string err;
    mmsxml::Doc doc = mmsxml::readFile(path, err);
    if (!doc) {
        MMS_LOG("theme %s: %s: %s", name.c_str(), path.c_str(), err.c_str());
        return false;
    }
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!root || mmsxml::name(root) != "theme") {
        MMS_LOG("theme %s: %s has no <theme> root", name.c_str(), path.c_str());
        return false;
    }
    auto theme = std::make_shared<MMSTheme>(name);
    for (xmlNode *n = root->children; n; n = n->next)
        if (mmsxml::isElement(n)) theme->setDefaults(mmsxml::name(n), mmsxml::attributes(n));
    std::lock_guard<std::mutex> g(m_);
    // Readers that still hold the former theme keep it alive through their own handle.
    current_ = theme;
    return true;
}

std::shared_ptr<const MMSTheme> MMSThemeManager::getDefaultTheme() const {
    std::lock_guard<std::mutex> g(m_);
    return current_;
}

std::string MMSThemeManager::getDefaultThemeName() const { return getDefaultTheme()->getName(); }

MMSTranslator::MMSTranslator(const std::string &languageDir) : dir_(languageDir) {}

void MMSTranslator::setTargetLang(int code) {
    std::map<std::string, std::string> table;
    std::string path = dir_ + "/lang_" + std::to_string(code) + ".xml";
    std::string err;
    mmsxml::Doc doc = mmsxml::readFile(path, err);
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || mmsxml::name(root) != "language") {
        // The empty table still replaces the former one below, so translate finds nothing rather
        // than answering in the previous language.
        MMS_LOG("language %d: %s: %s", code, path.c_str(), doc ? "no <language> root" : err.c_str());
    } else {
        for (xmlNode *n = root->children; n; n = n->next) {
            if (!mmsxml::isElement(n) || mmsxml::name(n) != "text") continue;
            auto a = mmsxml::attributes(n);
            // A text without a key is skipped; of several with the same key the last one counts.
            if (!a["key"].empty()) table[a["key"]] = mmsxml::text(n);
        }
    }
    std::lock_guard<std::mutex> g(m_);
    lang_ = code;
    table_ = std::move(table);
}

int MMSTranslator::getTargetLang() const {
    std::lock_guard<std::mutex> g(m_);
    return lang_;
}

// out is written only when the key is found, so a caller may preset it with a fallback.
bool MMSTranslator::translate(const std::string &key, std::string &out) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = table_.find(key);
    if (it == table_.end()) return false;
    out = it->second;
    return true;
}
