/*
 * Turns libxml2's C results into standard strings and maps, copying each value before freeing the
 * library's buffer, and converts attribute text to numbers and flags.
 */
#include "mmsxml.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace mmsxml {

Doc readFile(const std::string &path, std::string &error) {
    // Without this reset, a failure that libxml2 does not report could be explained with an
    // earlier file's message.
    xmlResetLastError();
    Doc d(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!d) {
        const xmlError *e = xmlGetLastError();
        if (e && e->message) {
            error = e->message;
            while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
            if (e->line > 0) error += " (line " + std::to_string(e->line) + ")";
        } else {
            error = "cannot be read";
        }
    }
    return d;
}

std::map<std::string, std::string> attributes(const xmlNode *n) {
    std::map<std::string, std::string> out;
    for (const xmlAttr *a = n->properties; a; a = a->next) {
        xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
        // The key is the name without its namespace prefix, so of two attributes differing only in
        // prefix the later one wins.
        out[reinterpret_cast<const char *>(a->name)] = v ? reinterpret_cast<const char *>(v) : "";
        xmlFree(v);
    }
    return out;
}

std::string text(const xmlNode *n) {
    xmlChar *v = xmlNodeGetContent(n);
    std::string s = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return s;
}

bool parseInt(const std::string &s, int &out) {
    std::string t = s;
    // "12px" becomes "12"; a bare "px" stays whole and fails below.
    if (t.size() > 2 && t.compare(t.size() - 2, 2, "px") == 0) t.resize(t.size() - 2);
    if (t.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(t.c_str(), &end, 10);
    // Halved limits let two parsed values be added without int overflow; out is untouched on
    // failure.
    if (errno || *end || v < INT_MIN / 2 || v > INT_MAX / 2) return false;
    out = int(v);
    return true;
}

bool parseBool(const std::string &s, bool &out) {
    if (s == "true" || s == "1") return out = true, true;
    if (s == "false" || s == "0") return out = false, true;
    return false;
}

}  // namespace mmsxml
