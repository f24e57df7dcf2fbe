// Themes and the translator. A theme (share/themes/<name>/theme.xml) holds
// default attributes per widget kind, which every dialog loaded with it
// starts from; the attributes of a dialog element override them. The
// translator turns label texts that are keys of the current language's
// table (share/language/lang_<code>.xml) into that language's text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class MMSTheme {
public:
    using Attributes = std::map<std::string, std::string>;
    explicit MMSTheme(const std::string &name = "default") : name_(name) {}
    const std::string &getName() const { return name_; }
    // Defaults of one kind ("label", "button", "window", ...); empty when none.
    const Attributes &defaults(const std::string &kind) const;
    void setDefaults(const std::string &kind, Attributes a) { defaults_[kind] = std::move(a); }

private:
    std::string name_;
    std::map<std::string, Attributes> defaults_;
};

class MMSThemeManager {
public:
    explicit MMSThemeManager(const std::string &themeDir = "share/themes");
    // Loads <dir>/<name>/theme.xml and makes it the default theme; false
    // (the previous theme stays) when the file is missing or malformed.
    bool loadTheme(const std::string &name);
    std::shared_ptr<const MMSTheme> getDefaultTheme() const;
    std::string getDefaultThemeName() const;

private:
    mutable std::mutex m_;
    std::string dir_;
    std::shared_ptr<const MMSTheme> current_;
};

class MMSTranslator {
public:
    explicit MMSTranslator(const std::string &languageDir = "share/language");
    // Loads the language's table; an unknown code leaves no translations
    // (labels then show their keys) but is still the target language.
    void setTargetLang(int code);
    int getTargetLang() const;
    // The text of key in the target language; false when the table has none.
    bool translate(const std::string &key, std::string &out) const;

private:
    mutable std::mutex m_;
    std::string dir_;
    int lang_ = 2;
    std::map<std::string, std::string> table_;
};
