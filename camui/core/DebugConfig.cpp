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
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
    if (!v) return {};
    std::string s = reinterpret_cast<const char *>(v);
    xmlFree(v);
    return s;
}

bool named(xmlNode *n, const char *name) {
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
            c.*b.field = value == "true";
            return;
        }
    if (key == "tempCheckTimeSet") {
        int v = atoi(value.c_str());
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

void loadDebugConfig(const char *path) {
    if (access(path, F_OK) != 0) return;
    // The file comes from the card: no entities, no DTD, no network.
    xmlDoc *doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        CAMLOG("SysCtrl", "Could not parse file: %s", path);
        return;
    }
    xmlNode *root = xmlDocGetRootElement(doc);
    if (!root || !named(root, "debug")) CAMLOG("SysCtrl", "invalid mapfile %s", path);
    DebugConfig &c = debugConfig();
    for (xmlNode *f = root ? root->children : nullptr; f; f = f->next) {
        if (!named(f, "function") || attr(f, "name") != "active") continue;
        for (xmlNode *k = f->children; k; k = k->next)
            if (named(k, "func")) apply(c, attr(k, "name"), attr(k, "enable"));
    }
    if (c.debugIntegrate) c.debugTemperature = c.debugGps = c.debugChangeRec = c.nodelete = true;
    xmlFreeDoc(doc);
}
