// libxml2 helpers shared by the kit's file readers (internal).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <memory>
#include <string>

namespace mmsxml {

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Parses a file without network access or entity expansion; on failure
// returns null and puts the reason into error.
Doc readFile(const std::string &path, std::string &error);

inline std::string name(const xmlNode *n) { return reinterpret_cast<const char *>(n->name); }
inline bool isElement(const xmlNode *n) { return n->type == XML_ELEMENT_NODE; }
std::map<std::string, std::string> attributes(const xmlNode *n);
std::string text(const xmlNode *n);

// Whole decimal number, optionally ending in "px"; false for anything else.
bool parseInt(const std::string &s, int &out);
bool parseBool(const std::string &s, bool &out);

}  // namespace mmsxml
