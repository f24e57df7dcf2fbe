/*
 * Reads debug switches from an XML file into one settings object for the whole process.
 * forEachDebugKey walks the file and hands each name and value to a callback; loadDebugConfig
 * passes one that stores them through apply. The object is filled without a lock, so loading
 * belongs before other threads read it.
 */
#include "DebugConfig.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CamLog.h"

namespace {

std::string attr(xmlNode *n, const char *name) {
    // libxml2 returns an allocated copy, freed below once the string has its own. A missing
    // attribute gives an empty string.
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
    if (!v) return {};
    std::string s = reinterpret_cast<const char *>(v);
    xmlFree(v);
    return s;
}

bool named(xmlNode *n, const char *name) {
    // The type is tested first: the blanks between elements are text nodes among the children.
    return n->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

void apply(DebugConfig &c, const std::string &key, const std::string &value) {
    struct Bool {
        const char *key;
        bool DebugConfig::*field;
    };
    static const Bool kBools[] = {
        {"temperature", &DebugConfig::temperature},       {"nodelete", &DebugConfig::nodelete},
        {"highTempNoCheck", &DebugConfig::highTempNoCheck}, {"versionDebug", &DebugConfig::versionDebug},
        {"debugGensor", &DebugConfig::debugGensor},       {"debugChangeMode", &DebugConfig::debugChangeMode},
        {"debugChangeRec", &DebugConfig::debugChangeRec}, {"debugGps", &DebugConfig::debugGps},
        {"debugParkingSet", &DebugConfig::debugParkingSet}, {"debugVoltage", &DebugConfig::debugVoltage},
        {"debugFFAT", &DebugConfig::debugFFAT},           {"debugLDWS", &DebugConfig::debugLDWS},
        {"resetTouch", &DebugConfig::resetTouch},         {"debugTemperature", &DebugConfig::debugTemperature},
        {"debugIntegrate", &DebugConfig::debugIntegrate}, {"debugFocus", &DebugConfig::debugFocus},
        {"debugWatchDog", &DebugConfig::debugWatchDog},   {"debugMonitor", &DebugConfig::debugMonitor},
    };
    for (const auto &b : kBools)
        if (key == b.key) {
            // Only the exact text "true" switches on; "TRUE", "1" or a missing value switches off.
            // A name that occurs twice keeps its last value.
            c.*b.field = value == "true";
            return;
        }
    if (key == "tempCheckTimeSet") {
        int v = atoi(value.c_str());
        // At least 250: "100" gives 250 and "900" stays 900. atoi turns text without a number into
        // 0, which also ends at 250.
        c.tempCheckTimeSet = v < 250 ? 250 : v;
    } else if (key == "debugChangeModeTime") {
        c.debugChangeModeTime = atoi(value.c_str());
    } else if (key == "debugChangeRecTime") {
        c.debugChangeRecTime = atoi(value.c_str());
    }
}

}  // namespace

DebugConfig &debugConfig() {
    static DebugConfig c;
    return c;
}

// Calls `key` in document order. True means the file was parsed, even if it held no active
// section.
bool forEachDebugKey(const char *path, const char *who,
                     const std::function<void(const std::string &, const std::string &)> &key) {
    if (access(path, F_OK) != 0) return false;
    LIBXML_TEST_VERSION
    // The file comes from the card: no entities, no DTD, no network.
    xmlDoc *doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        CAMLOG(who, "Could not parse file: %s", path);
        return false;
    }
    xmlNode *root = xmlDocGetRootElement(doc);
    // A wrong root name is only logged; its children are still searched.
    if (!root || !named(root, "debug")) CAMLOG(who, "invalid mapfile %s", path);
    for (xmlNode *f = root ? root->children : nullptr; f; f = f->next) {
        if (!named(f, "function") || attr(f, "name") != "active") continue;
        for (xmlNode *k = f->children; k; k = k->next)
            if (named(k, "func")) key(attr(k, "name"), attr(k, "enable"));
    }
    xmlFreeDoc(doc);
    return true;
}

void loadDebugConfig(const char *path) {
    DebugConfig &c = debugConfig();
    if (!forEachDebugKey(path, "SysCtrl", [&c](const std::string &k, const std::string &v) { apply(c, k, v); }))
        return;
    // Applied after the whole file, so it wins over a single "false" wherever that stands.
    if (c.debugIntegrate) c.debugTemperature = c.debugGps = c.debugChangeRec = c.nodelete = true;
}
