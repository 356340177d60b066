/*
 * Keeps named string values in a pugixml tree, writes that tree back as UTF-8, and tracks the byte
 * count of the output without producing it. Load, run once by the constructors that take a text,
 * settles whether the store is usable. The wide calls then convert their arguments and end in
 * PutUtf8, GetUtf8 or DeleteUtf8, which work on the Data children of the root. One set of writer
 * templates both measures and prints, depending on the sink. A change to the tree has to move
 * m_size by exactly what the writer would emit, because Size, the put bound and the reserve in
 * GetXmlUtf8 read it.
 */
#include "engine/script/ScriptLocalData.h"

#include "engine/repository/RepositoryText.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "platform/xml/XmlEscape.h"

#include <pugixml.hpp>

#include <cstring>
#include <new>

using pugi::xml_attribute;
using pugi::xml_node;

namespace {

// Only failures log, rarely: a logger made per record follows the logging
// configuration of the moment.
void LogError(const std::wstring& text)
{
    CLogger logger("CScriptLocalData");
    QVN_LOG(logger, ERROR, text);
}

const char kRoot[] = "ScriptLocalData";
const char kData[] = "Data";
const char kName[] = "Name";
const char kValue[] = "Value";

// Where the writer's text goes: counted, or appended.
struct CCount {
    std::size_t bytes = 0;
    void operator()(std::string_view text) { bytes += text.size(); }
};
// Holds only a reference, so the string has to outlive the sink.
struct CAppend {
    std::string& out;
    void operator()(std::string_view text) { out.append(text); }
};

// Both callbacks feed the same sink, so a count covers the escaped length: a quote in an attribute
// value counts as its whole reference, not as one byte.
template <class Sink>
void Escaped(Sink& sink, std::string_view text, unsigned flags)
{
    Platform::ForEachXmlEscaped(
        text, flags, [&](std::string_view plain) { sink(plain); },
        [&](std::string_view reference) { sink(reference); });
}

// The document is written as CMarkup writes what it creates: attributes in
// double quotes with quotes, CR, LF and TAB as references (a reader would
// turn the last three into blanks), "&", "<" and ">" as references in text,
// an element without children as "<name/>".
template <class Sink>
void WriteAttribute(Sink& sink, std::string_view name, std::string_view value)
{
    sink(" ");
    sink(name);
    sink("=\"");
    Escaped(sink, value, Platform::kXmlAttribute);
    sink("\"");
}

template <class Sink>
void WriteAttributes(Sink& sink, xml_node n)
{
    for (xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
        WriteAttribute(sink, a.name(), a.value());
}

// Text is escaped, but CDATA, comments and processing instructions go out as the tree holds them,
// since XML resolves no references inside those. A declaration keeps its content as attributes and
// so takes the attribute path.
template <class Sink>
void WriteLeaf(Sink& sink, xml_node n)
{
    switch (n.type()) {
    case pugi::node_pcdata: Escaped(sink, n.value(), Platform::kXmlText); break;
    case pugi::node_cdata:
        sink("<![CDATA[");
        sink(n.value());
        sink("]]>");
        break;
    case pugi::node_comment:
        sink("<!--");
        sink(n.value());
        sink("-->");
        break;
    case pugi::node_pi:
        sink("<?");
        sink(n.name());
        if (*n.value()) {
            sink(" ");
            sink(n.value());
        }
        sink("?>");
        break;
    case pugi::node_declaration:
        sink("<?");
        sink(n.name());
        WriteAttributes(sink, n);
        sink("?>");
        break;
    case pugi::node_doctype:
        sink("<!DOCTYPE ");
        sink(n.value());
        sink(">");
        break;
    default: break;
    }
}

// A node and everything below it, walked without recursion: nesting
// depth costs nothing.
template <class Sink>
void WriteNode(Sink& sink, xml_node top)
{
    // For <r><a/><b/></r> the walk writes <r>, steps down to <a/>, across to <b/>, then climbs and
    // writes </r>. A document node adds no text of its own.
    xml_node n = top;
    for (;;) {
        if (n.type() == pugi::node_element) {
            sink("<");
            sink(n.name());
            WriteAttributes(sink, n);
            sink(n.first_child() ? ">" : "/>");
        } else if (n.type() != pugi::node_document) {
            WriteLeaf(sink, n);
        }
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        // The test against top comes before the sibling test: when DeleteUtf8 measures one Data
        // element, the walk must stop there and not run on into the elements after it. Closing
        // tags are written while climbing, so only elements with children get one.
        while (n != top && !n.next_sibling()) {
            n = n.parent();
            if (n.type() == pugi::node_element) {
                sink("</");
                sink(n.name());
                sink(">");
            }
        }
        if (n == top)
            return;
        n = n.next_sibling();
    }
}

template <class Text>
std::size_t WrittenSize(const Text& what)
{
    CCount count;
    WriteNode(count, what);
    return count.bytes;
}

std::size_t AttributeSize(std::string_view name, std::string_view value)
{
    CCount count;
    WriteAttribute(count, name, value);
    return count.bytes;
}

// "<Data Name=... Value=.../>" as it is appended.
std::size_t NewDataSize(std::string_view name, std::string_view value)
{
    // Must match WriteNode byte for byte. Name a with value 1 gives 5 for the opening, 9 for the
    // name attribute, 10 for the value attribute and 2 for the end, 26 in all.
    return std::strlen("<") + std::strlen(kData) + AttributeSize(kName, name) + AttributeSize(kValue, value) +
           std::strlen("/>");
}

// What "<root/>" grows by when it gets its first child: "<root>" + "</root>".
std::size_t FirstChildGrowth(xml_node root)
{
    // The 15-letter root name gives 15 + 3 + 1 - 2 = 17: the short form takes 18 bytes, the open
    // and close pair 35. Attributes on the root do not alter the difference.
    return std::strlen(root.name()) + std::strlen("></") + std::strlen(">") - std::strlen("/>");
}

// pugixml reads an absent attribute as an empty string, so a Data element without a Name matches
// the empty name.
bool NameIs(xml_node data, std::string_view name) { return name == data.attribute(kName).value(); }

// The element reading and setting take: the last "Data" of that name.
xml_node LastData(xml_node root, std::string_view name)
{
    // The search cannot stop at the first match, so each lookup passes over all Data elements.
    xml_node last;
    for (xml_node c = root.child(kData); c; c = c.next_sibling(kData))
        if (NameIs(c, name))
            last = c;
    return last;
}

} // namespace

CScriptLocalData::CScriptLocalData() : m_doc(std::make_unique<pugi::xml_document>()) { MakeEmpty(); }

CScriptLocalData::CScriptLocalData(const std::wstring& xml) : m_doc(std::make_unique<pugi::xml_document>())
{
    Load(Platform::WideToUtf8(xml));
}

CScriptLocalData::CScriptLocalData(std::string_view utf8) : m_doc(std::make_unique<pugi::xml_document>())
{
    Load(utf8);
}

// Defined here because the header only forward-declares xml_document, and unique_ptr needs the
// complete type to destroy it.
CScriptLocalData::~CScriptLocalData() = default;

// Leaves a document with just the root, 18 bytes when written. pugixml reports a failed allocation
// by a null node, which becomes an exception here.
void CScriptLocalData::MakeEmpty()
{
    m_doc->reset();
    if (!m_doc->append_child(kRoot))
        throw std::bad_alloc();
    m_size = WrittenSize(*m_doc);
}

// Ends in one of three states: an empty store, a parsed tree with no error, or an empty tree with
// m_error and m_raw set. Nothing else assigns m_error, so whether the store is usable does not
// change afterwards.
void CScriptLocalData::Load(std::string_view text)
{
    if (text.empty()) {
        MakeEmpty();
        return;
    }
    // Made well-formed as widening made it; only a text that needs it is copied.
    std::string fixed;
    // After a repair, text views fixed, which therefore has to live to the end of the function;
    // m_raw is copied from the same view further down.
    if (!Platform::IsValidUtf8(text)) {
        fixed.assign(text);
        Platform::MakeValidUtf8(fixed);
        text = fixed;
    }
    std::wstring why;
    if (!CMarkup::ParseUtf8(text, *m_doc, why))
        m_error = L"local data does not parse: " + why;
    else if (std::string_view(m_doc->document_element().name()) != kRoot)
        // Exactly the root: a document with another root must not be
        // searched for a "ScriptLocalData" further down.
        m_error = L"local data has the root element \"" + Platform::Utf8ToWide(m_doc->document_element().name()) +
                  L"\", not \"" + Platform::Utf8ToWide(kRoot) + L"\"";
    if (!m_error.empty()) {
        // Kept as it came, so that the row is written back as it was read.
        m_doc->reset();
        m_raw.assign(text);
        m_size = m_raw.size();
        LogError(L"[CScriptLocalData] " + m_error + L"; kept unchanged, no value can be stored");
        return;
    }
    m_size = WrittenSize(*m_doc);
}

std::string CScriptLocalData::GetXmlUtf8() const
{
    if (!IsUsable())
        return m_raw;
    std::string out;
    // m_size is the exact length of the output, so the string needs no regrowth while the tree is
    // written.
    out.reserve(m_size);
    CAppend append{out};
    WriteNode(append, *m_doc);
    return out;
}

std::wstring CScriptLocalData::GetXml() const { return Platform::Utf8ToWide(GetXmlUtf8()); }

bool CScriptLocalData::Put(const std::wstring& name, const std::wstring& value)
{
    // Checked wide first: a character that no UTF-8 can carry (no document
    // can hold it, even as a reference) is refused, not replaced.
    if (IsUsable() && (!Platform::IsXmlText(name) || !Platform::IsXmlText(value))) {
        LogError(L"[CScriptLocalData::Put] Value \"" + name +
                 L"\" not stored: it holds a control character XML cannot keep");
        return false;
    }
    // An unusable store skips the check above and is refused in PutUtf8, which logs the reason
    // kept in m_error. No bound is passed, so the size test there cannot refuse.
    return PutUtf8(Platform::WideToUtf8(name), Platform::WideToUtf8(value)) == PutResult::kStored;
}

bool CScriptLocalData::PutInt(const std::wstring& name, int value)
{
    const std::string text = std::to_string(value);
    // Digits and a minus sign are ASCII, so widening char by char is enough.
    return Put(name, std::wstring(text.begin(), text.end()));
}

CScriptLocalData::PutResult CScriptLocalData::PutUtf8(std::string_view name, std::string_view value, std::size_t bound,
                                                      std::size_t* wouldBe)
{
    // Set before the checks, so a refused put reports the present size.
    if (wouldBe)
        *wouldBe = m_size;
    if (!IsUsable()) {
        LogError(L"[CScriptLocalData::Put] Value \"" + Platform::Utf8ToWide(name) + L"\" not stored: " + m_error);
        return PutResult::kRefused;
    }
    if (!Platform::IsValidUtf8(name) || !Platform::IsValidUtf8(value) || !Platform::IsXmlText(name) ||
        !Platform::IsXmlText(value)) {
        LogError(L"[CScriptLocalData::Put] Value \"" + Platform::Utf8ToWide(name) +
                 L"\" not stored: it holds a control character XML cannot keep, or bytes that are not UTF-8");
        return PutResult::kRefused;
    }
    xml_node root = m_doc->document_element();
    xml_node data = LastData(root, name);
    // Starts as if a whole value attribute were added, then takes off the one it replaces.
    // Changing 1 to 12 in a 61-byte store gives 61 + 11 - 10 = 62. An element without a Value
    // attribute has nothing to take off.
    std::size_t after = m_size + AttributeSize(kValue, value);
    if (data) {
        if (const xml_attribute old = data.attribute(kValue))
            after -= AttributeSize(kValue, old.value());
    } else {
        // The value attribute is already counted above and is part of NewDataSize, so it comes off
        // once. The first put of a = 1 into an empty store gives 18 + 26 + 17 = 61.
        after += NewDataSize(name, value) - AttributeSize(kValue, value);
        if (!root.first_child())
            after += FirstChildGrowth(root);
    }
    if (wouldBe)
        *wouldBe = after;
    // With 500 bytes stored and a bound of 400, a put that ends at 480 or 500 is stored and one
    // that ends at 501 is not. The tree is still untouched at this point.
    if (after > bound && after > m_size)
        return PutResult::kTooLarge;

    // Remembered because data is assigned below, and a failure must remove only an element this
    // call appended.
    const bool added = !data;
    if (added) {
        data = root.append_child(kData);
        if (!data || !data.append_attribute(kName).set_value(name.data(), name.size())) {
            if (data)
                root.remove_child(data);
            throw std::bad_alloc();
        }
    }
    xml_attribute slot = data.attribute(kValue);
    if (!slot)
        slot = data.append_attribute(kValue);
    if (!slot || !slot.set_value(value.data(), value.size())) {
        // A failed set leaves the old value in place.
        if (added)
            root.remove_child(data);
        throw std::bad_alloc();
    }
    // Updated last, once the tree has taken the value, so an exception above leaves the old count.
    m_size = after;
    return PutResult::kStored;
}

bool CScriptLocalData::Get(const std::wstring& name, std::wstring& value) const
{
    std::string_view found;
    if (!GetUtf8(Platform::WideToUtf8(name), found))
        return false;
    value = Platform::Utf8ToWide(found);
    return true;
}

bool CScriptLocalData::GetUtf8(std::string_view name, std::string_view& value) const
{
    if (!IsUsable())
        return false;
    const xml_node data = LastData(m_doc->document_element(), name);
    if (!data)
        return false;
    // An element without a Value attribute counts as found and reads as empty. The view points
    // into the tree's own memory, which is why a change to the store ends its life.
    value = data.attribute(kValue).value();
    return true;
}

bool CScriptLocalData::GetInt(const std::wstring& name, int& value) const
{
    std::wstring text;
    const bool found = Get(name, text);
    // Unlike Get, this overwrites the caller's variable even when the name is missing.
    value = 0;
    if (!found)
        return false;
    // Saturates at the int range, as the 32-bit long of the original platform did.
    value = RepositoryText::ReadInt(text);
    return true;
}

bool CScriptLocalData::Delete(const std::wstring& name) { return DeleteUtf8(Platform::WideToUtf8(name)); }

bool CScriptLocalData::DeleteUtf8(std::string_view name)
{
    if (!IsUsable())
        return false;
    xml_node root = m_doc->document_element();
    bool removed = false;
    for (xml_node c = root.child(kData); c;) {
        // Fetched before the removal, because remove_child destroys c and its sibling link.
        const xml_node next = c.next_sibling(kData);
        if (NameIs(c, name)) {
            m_size -= WrittenSize(c);
            root.remove_child(c);
            removed = true;
        }
        c = next;
    }
    // Undoes the growth counted for the first child: 61 - 26 - 17 is back at 18. Without a removal
    // the root may have been empty already, and nothing may be taken off.
    if (removed && !root.first_child())
        m_size -= FirstChildGrowth(root);
    return removed;
}

bool CScriptLocalData::Merge(const std::wstring& xml)
{
    CMarkup source;
    if (!source.SetDoc(xml) || !source.FindElem()) {
        LogError(L"[CScriptLocalData::Merge] Nothing merged, the text does not parse: " +
                 (source.GetError().empty() ? std::wstring(L"no root element") : source.GetError()));
        return false;
    }
    bool merged = false;
    while (source.FindChildElem()) {
        // Children are put one by one, so a refused child does not stop the rest and earlier ones
        // stay stored. A name that occurs twice ends with the later text. Element names are not
        // looked at.
        if (Put(source.GetChildAttrib(L"name"), source.GetChildData()))
            merged = true;
    }
    return merged;
}
