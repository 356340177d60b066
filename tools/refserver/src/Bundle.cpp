/*
 * Reads a bundle folder into memory as a list of entries and writes such a list out as the
 * manifest text. ReadBundle first loads the three subfolders, then goes through actions, scripts
 * and policies in that order, because a script entry takes its ActionID and version from the
 * accepted action documents. A file that fails a check costs only itself and a line in the
 * bundle's problems; a folder that cannot be opened fails the whole read. ManifestText works from
 * the entries alone and does not touch the disk.
 */
#include "tools/refserver/src/Bundle.h"

#include "tools/refserver/src/Text.h"
#include "tools/refserver/src/Xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace QvRef {

namespace fs = std::filesystem;

namespace {

// Stands in for an action document without a version, and is the version of policies and of
// scripts no action names.
const char kDefaultVersion[] = "1";

// The bytes are read once; parsing, digest, size and the served content all use this one copy.
struct CFile {
    std::string name;
    std::string bytes;
};

// What AddScripts needs from an accepted document. The script names are as the document gives
// them, so they may repeat or match no file.
struct CAction {
    std::string id;
    std::string version;
    std::vector<std::string> scripts;
};

// A name as a problem line can show it: bytes outside printable ASCII as \xHH.
std::string Shown(const std::string& name)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : name) {
        // Where char is signed, a byte such as 0xe9 would be negative and index before the table.
        // As unsigned it gives hex[14] and hex[9], shown as \xe9.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// A name the agent can stage and a URL can carry back: no way up or
// sideways, nothing a line or an XML reply would break on.
bool IsUsableName(const std::string& name, std::string& why)
{
    // Matches ".." anywhere, so a name like "a..lua" is refused as well.
    if (name.find("..") != std::string::npos || name.find('\\') != std::string::npos) {
        why = "its name holds \"..\" or a backslash";
        return false;
    }
    if (!IsPrintableUtf8(name)) {
        why = "its name is not printable UTF-8";
        return false;
    }
    return true;
}

// The regular files of one subfolder, by name; a missing subfolder is an
// empty one.
bool ListFiles(const fs::path& folder, const char* suffix, std::vector<CFile>& files, CBundle& bundle)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return true;
    // symlink_status looks at the link itself, so a dangling link also lands here. Leaving the
    // subfolder out is no failure: the rest of the bundle is still read.
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
        bundle.problems.push_back(folder.filename().string() + ": left out, a symbolic link");
        return true;
    }
    fs::directory_iterator it(folder, ec), end;
    if (ec)
        return false;
    for (; it != end; it.increment(ec)) {
        if (ec)
            return false;
        const std::string name = it->path().filename().string();
        std::string why;
        if (!IsUsableName(name, why)) {
            bundle.problems.push_back(Shown(folder.filename().string() + "/" + name) + ": left out, " + why);
            continue;
        }
        // From here on the name has passed IsUsableName and can go into a problem line as it is;
        // only refused names need Shown.
        const std::string rel = folder.filename().string() + "/" + name;
        // The length test refuses a file called just ".xml" and keeps the subtraction from
        // wrapping below zero. For "a.lua" the comparison starts at 5 - 4 = 1. Case counts, so
        // "a.LUA" is left out.
        if (name.size() <= std::char_traits<char>::length(suffix) ||
            name.compare(name.size() - std::char_traits<char>::length(suffix), std::string::npos, suffix) != 0) {
            bundle.problems.push_back(rel + ": left out, not a " + suffix + " file");
            continue;
        }
        // A link could lead out of the bundle folder.
        if (it->is_symlink(ec)) {
            bundle.problems.push_back(rel + ": left out, a symbolic link");
            continue;
        }
        // is_regular_file follows links, so a link to a file would pass here; the link check has
        // to come first.
        if (!it->is_regular_file(ec)) {
            bundle.problems.push_back(rel + ": left out, not a regular file");
            continue;
        }
        CFile file{name, {}};
        if (!ReadFileBytes(it->path().string(), file.bytes)) {
            bundle.problems.push_back(rel + ": left out, it cannot be read");
            continue;
        }
        files.push_back(std::move(file));
    }
    // Directory order is unspecified. Sorting gives the same manifest text, and so the same Crc,
    // for the same files, and settles which of two documents with one ID is kept.
    std::sort(files.begin(), files.end(), [](const CFile& a, const CFile& b) { return a.name < b.name; });
    return true;
}

// The ID becomes a folder name on the agent: a plain name only.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The router takes the last "ID" parameter (any case) of the first
// actionParameters element.
bool ReadAction(const CFile& file, CAction& action, std::string& problem)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(file.bytes.data(), file.bytes.size());
    if (!parsed) {
        problem = "not well-formed XML: " + ParseProblem(parsed);
        return false;
    }
    const pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) != "Action") {
        problem = "the root element is <" + std::string(root.name()) + ">, not <Action>";
        return false;
    }
    // Each match overwrites the one before, so a last ID parameter without text clears an earlier
    // one and the document is left out. A missing actionParameters element simply has no children
    // and ends the same way.
    for (const pugi::xml_node parameter : root.child("actionParameters").children())
        if (EqualNoCase(parameter.attribute("name").value(), "ID"))
            action.id = parameter.child_value();
    if (action.id.empty()) {
        problem = "no ID parameter";
        return false;
    }
    if (!IsPlainName(action.id)) {
        problem = "the ID \"" + action.id + "\" cannot be a folder name";
        return false;
    }
    // pugixml gives an empty string for a missing attribute, so a missing and an empty version are
    // treated alike.
    action.version = root.attribute("version").value();
    if (action.version.empty())
        action.version = kDefaultVersion;
    // A script element without a fileName adds an empty name, which AddScripts then reports as not
    // held.
    for (const pugi::xml_node script : root.child("scripts").children("script"))
        action.scripts.push_back(script.attribute("fileName").value());
    return true;
}

// Checks only that the file parses and has the right root element; what the policies say is not
// looked at.
bool ReadPolicy(const CFile& file, std::string& problem)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(file.bytes.data(), file.bytes.size());
    if (!parsed) {
        problem = "not well-formed XML: " + ParseProblem(parsed);
        return false;
    }
    if (std::string(doc.document_element().name()) != "Policies") {
        problem = "the root element is <" + std::string(doc.document_element().name()) + ">, not <Policies>";
        return false;
    }
    return true;
}

// Digest, size and content come from the same bytes, so they agree even if the file changes on
// disk. The content is shared and const, so copying an entry does not copy the file.
CBundleEntry Entry(const std::string& folder, const CFile& file, const char* type, const std::string& actionId,
                   const std::string& version)
{
    return CBundleEntry{folder + "/" + file.name, file.name,    type, actionId, version, Sha1Hex(file.bytes),
                        static_cast<uint64_t>(file.bytes.size()), std::make_shared<const std::string>(file.bytes)};
}

// Only accepted documents reach actions, so the scripts of one left out are not looked up. The
// files come sorted: if a.xml and b.xml both have the ID 7, a.xml is kept.
void AddActions(const std::vector<CFile>& files, std::vector<CAction>& actions, CBundle& bundle)
{
    std::set<std::string> ids;
    for (const CFile& file : files) {
        CAction action;
        std::string problem;
        if (!ReadAction(file, action, problem)) {
            bundle.problems.push_back("actions/" + file.name + ": left out, " + problem);
            continue;
        }
        // Two documents of one action would overwrite each other's rows.
        if (!ids.insert(action.id).second) {
            bundle.problems.push_back("actions/" + file.name + ": left out, another document has the ID \"" +
                                      action.id + "\"");
            continue;
        }
        // The entry has to be built before action is moved from on the next line.
        bundle.entries.push_back(Entry("actions", file, "act", action.id, action.version));
        actions.push_back(std::move(action));
    }
}

// Lists a script once for each action that names it: if actions 7 and 8 both name a.lua, it gets
// two entries that differ in ActionID and perhaps in version.
void AddScripts(const std::vector<CFile>& files, const std::vector<CAction>& actions, CBundle& bundle)
{
    // Points into files, which must not change while the map is in use.
    std::map<std::string, const CFile*> byName;
    for (const CFile& file : files)
        byName[file.name] = &file;
    std::set<std::string> named;
    for (const CAction& action : actions) {
        for (const std::string& script : action.scripts) {
            const auto it = byName.find(script);
            if (it == byName.end()) {
                bundle.problems.push_back("action " + action.id + " names the script \"" + script +
                                          "\", which scripts/ does not hold");
                continue;
            }
            // Drops a script that one action names twice. An ID holds no slash, so the joined key
            // cannot mix up two pairs.
            if (named.insert(action.id + "/" + script).second)
                bundle.entries.push_back(Entry("scripts", *it->second, "script", action.id, action.version));
        }
    }
    for (const CFile& file : files) {
        // A script named only by a document that was left out counts as unused here.
        const bool used = std::any_of(actions.begin(), actions.end(), [&](const CAction& a) {
            return std::find(a.scripts.begin(), a.scripts.end(), file.name) != a.scripts.end();
        });
        if (!used) {
            bundle.problems.push_back("scripts/" + file.name + ": no action names it; listed without an ActionID");
            bundle.entries.push_back(Entry("scripts", file, "script", "", kDefaultVersion));
        }
    }
}

void AddPolicies(const std::vector<CFile>& files, CBundle& bundle)
{
    for (const CFile& file : files) {
        std::string problem;
        if (!ReadPolicy(file, problem)) {
            bundle.problems.push_back("policies/" + file.name + ": left out, " + problem);
            continue;
        }
        bundle.entries.push_back(Entry("policies", file, "policy", "", kDefaultVersion));
    }
}

} // namespace

// Empties bundle before anything else, so after a false return it holds no usable content; a
// caller that wants to keep its old bundle must read into another object.
bool ReadBundle(const std::string& folder, CBundle& bundle, std::string& error)
{
    bundle = CBundle();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = "the bundle folder " + folder + " is not a readable folder";
        return false;
    }
    std::vector<CFile> actionFiles, scriptFiles, policyFiles;
    const fs::path root(folder);
    for (auto [sub, suffix, files] : {std::make_tuple("actions", ".xml", &actionFiles),
                                      std::make_tuple("scripts", ".lua", &scriptFiles),
                                      std::make_tuple("policies", ".xml", &policyFiles)}) {
        if (!ListFiles(root / sub, suffix, *files, bundle)) {
            error = "the bundle folder " + (root / sub).string() + " cannot be read";
            return false;
        }
    }
    std::vector<CAction> actions;
    AddActions(actionFiles, actions, bundle);
    AddScripts(scriptFiles, actions, bundle);
    AddPolicies(policyFiles, bundle);
    return true;
}

// The text depends only on the entries, their order and filesUrl. Nothing is put between filesUrl
// and the encoded path here.
std::string ManifestText(const std::vector<CBundleEntry>& entries, const std::string& filesUrl)
{
    std::string out = "<Manifest Version=\"2\"><Files>";
    for (const CBundleEntry& e : entries) {
        out += "<File Name=\"" + XmlEscape(e.name) + "\" Type=\"" + e.type + "\"";
        // A file without an action gets no ActionID attribute at all, not an empty one.
        if (!e.actionId.empty())
            out += " ActionID=\"" + XmlEscape(e.actionId) + "\"";
        // The path is encoded for the URL first and the whole URL then escaped for the XML
        // attribute. The digest is plain hex and needs no escaping.
        out += " Version=\"" + XmlEscape(e.version) + "\" Crc=\"" + e.sha1 + "\" Url=\"" +
               XmlEscape(filesUrl + UrlEncodePath(e.relPath)) + "\"/>";
    }
    out += "</Files></Manifest>";
    return out;
}

} // namespace QvRef
