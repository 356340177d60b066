#include "tools/refserver/src/Posted.h"

#include "tools/refserver/src/Text.h"
#include "tools/refserver/src/Xml.h"

#include <pugixml.hpp>

namespace QvRef {

namespace {

const std::string kOpen = "<Request";
const std::string kClose = "</Request>";
const std::string kContextOpen = "<Context";
const std::string kContextClose = "</Context>";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(const std::string& text)
{
    size_t first = 0, last = text.size();
    while (first < last && IsSpace(text[first]))
        ++first;
    while (last > first && IsSpace(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// The reader takes fragments; one root element and nothing beside it is a document.
bool SingleRoot(const pugi::xml_document& doc)
{
    int elements = 0;
    for (const pugi::xml_node node : doc.children()) {
        if (node.type() == pugi::node_element)
            ++elements;
        else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
            return false;
    }
    return elements == 1;
}

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "," + b; }

void ActionResultFields(const pugi::xml_node root, std::map<std::string, std::string>& fields)
{
    size_t items = 0;
    std::string ids;
    for (const pugi::xml_node item : root.children("ResultItem")) {
        ++items;
        ids = Join(ids, item.child_value("ActionID"));
    }
    fields["Items"] = std::to_string(items);
    fields["ActionIDs"] = ids;
}

void RepositoryFields(const pugi::xml_node root, std::map<std::string, std::string>& fields)
{
    size_t items = 0;
    std::string levels;
    for (const pugi::xml_node level : root.children("level")) {
        levels = Join(levels, level.attribute("name").value());
        for (const pugi::xml_node data : level.children("Data")) {
            (void)data;
            ++items;
        }
    }
    fields["Items"] = std::to_string(items);
    fields["Levels"] = levels;
}

} // namespace

bool SplitPosted(const std::string& body, CPosted& posted, std::string& problem)
{
    posted = CPosted();
    const std::string text = Trimmed(body);
    if (text.compare(0, kOpen.size(), kOpen) != 0 || text.size() < kOpen.size() + kClose.size() ||
        text.compare(text.size() - kClose.size(), kClose.size(), kClose) != 0) {
        problem = "the body is not a <Request> document";
        return false;
    }
    const size_t openEnd = text.find('>');
    const char after = text[kOpen.size()];
    if (openEnd == std::string::npos || (after != '>' && !IsSpace(after))) {
        problem = "the body is not a <Request> document";
        return false;
    }
    const std::string inner = text.substr(openEnd + 1, text.size() - kClose.size() - openEnd - 1);
    const size_t contextEnd = inner.find(kContextClose);
    if (inner.compare(0, kContextOpen.size(), kContextOpen) != 0 || contextEnd == std::string::npos) {
        problem = "no request context (<Context>...</Context>) at the start of the request";
        return false;
    }
    const size_t documentStart = contextEnd + kContextClose.size();
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(inner.data(), documentStart);
    if (!parsed || std::string(doc.document_element().name()) != "Context") {
        problem = "the request context is not well-formed XML" + (parsed ? std::string() : ": " + ParseProblem(parsed));
        return false;
    }
    for (const pugi::xml_node child : doc.document_element().children())
        if (child.type() == pugi::node_element)
            posted.context[child.name()] = child.child_value();
    posted.document = inner.substr(documentStart);
    return true;
}

std::string UploadRootFor(const std::string& requestType)
{
    if (requestType == "SCRIPT_RESULT_REQUEST")
        return "ActionResult";
    if (requestType == "DEVICE_ATTRIBUTE_REQUEST")
        return "Repository";
    return std::string();
}

CUploadCheck CheckUpload(const CPosted& posted, const std::string& expectedRoot)
{
    CUploadCheck check;
    check.kind = expectedRoot;
    check.fields = posted.context;
    const auto given = posted.context.find("DataCrc");
    std::string dataCrc = given == posted.context.end() ? std::string() : given->second;
    // Left unfilled by the agent, it is no digest.
    if (IsUnfilled(dataCrc))
        dataCrc.clear();
    if (dataCrc.empty()) {
        check.problem = "no DataCrc in the request context";
        return check;
    }
    if (posted.document.empty()) {
        check.problem = "no " + expectedRoot + " document after the request context";
        return check;
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(posted.document.data(), posted.document.size());
    if (!parsed) {
        check.problem = "the " + expectedRoot + " document is not well-formed XML: " + ParseProblem(parsed);
        return check;
    }
    if (!SingleRoot(doc)) {
        check.problem = "the " + expectedRoot + " document has more than its root element";
        return check;
    }
    const pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) != expectedRoot) {
        check.problem = "the document's root is <" + std::string(root.name()) + ">, not <" + expectedRoot + ">";
        return check;
    }
    const std::string actual = Sha1Hex(posted.document);
    if (!EqualNoCase(dataCrc, actual)) {
        check.problem = "DataCrc " + dataCrc + " is not the SHA-1 of the document (" + actual + ")";
        return check;
    }
    check.fields["Version"] = root.attribute("Version").value();
    check.fields["Date"] = root.attribute("Date").value();
    if (expectedRoot == "ActionResult")
        ActionResultFields(root, check.fields);
    else
        RepositoryFields(root, check.fields);
    return check;
}

} // namespace QvRef
