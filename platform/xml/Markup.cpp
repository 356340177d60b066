/*
 * Holds an XML document as a pugixml tree with a cursor of parent, main and child elements, and
 * writes it back with untouched parts copied from their source text. Parsing makes two passes, one
 * building the tree and one measuring where each element lies in the text; the spans map joins
 * them by node address. Edits act at the cursor and mark the changed element and its ancestors,
 * and the writer reads those marks to choose between copying and generating. Nodes are therefore
 * removed through the helpers that first drop spans and positions. File access adds encoding
 * detection, a size limit and atomic replacement.
 */
#include "platform/xml/Markup.h"

#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"
#include "platform/xml/MarkupScanner.h"
#include "platform/xml/XmlEscape.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace Platform;
using pugi::xml_node;

namespace {

using NodeKey = pugi::xml_node_struct*;
using MarkupDetail::ElemExtent;

constexpr wchar_t kOutOfMemory[] = L"Not enough memory";

// Where an element came from: its source text and extent there, and which
// of its parts no edit has touched since.
struct SourceSpan {
    // One string is shared by the spans of a parse and by copies of the document. It lives as long
    // as some span points at it, so extents stay usable after the document they were parsed into
    // is gone.
    std::shared_ptr<const std::wstring> src;
    // Offsets into *src, counted in wide characters; they mean nothing against another string, so
    // the two must be copied together.
    ElemExtent ext;
    bool tagClean = true;     // name and attributes
    bool contentClean = true; // the list of child nodes
    bool subtreeClean = true; // nothing below changed either
};
using SpanMap = std::unordered_map<NodeKey, SourceSpan>;

// No end-of-line or attribute whitespace normalisation: text keeps its
// "\r\n" and whitespace-only text stays in the tree, so regenerated parts
// read as the source did.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata |
                                   pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration |
                                   pugi::parse_doctype;

// Null and L"" both become an empty string; a caller to which they differ must test beforehand, as
// AttribOf does.
std::string U8(const wchar_t* s) { return s ? WideToUtf8(s) : std::string(); }
std::wstring W(const char* s) { return Utf8ToWide(s ? s : ""); }

bool IsElem(xml_node n) { return n.type() == pugi::node_element; }

// Returns n itself when it is an element, otherwise the next sibling that is one, or null when
// none is left. A null n ends the loop at once, so the helpers below can pass on whatever pugixml
// returns.
xml_node ElemFrom(xml_node n)
{
    while (n && !IsElem(n))
        n = n.next_sibling();
    return n;
}
xml_node NextElem(xml_node n) { return ElemFrom(n.next_sibling()); }
xml_node FirstElem(xml_node p) { return ElemFrom(p.first_child()); }
xml_node PrevElem(xml_node n)
{
    for (n = n.previous_sibling(); n && !IsElem(n); n = n.previous_sibling()) {
    }
    return n;
}

bool NameMatches(xml_node n, const std::string& name)
{
    return name.empty() || name == "*" || name == n.name();
}

// Looks along siblings only and includes start itself, so a caller that wants the next match has
// to pass the element after the current one.
xml_node FindFrom(xml_node start, const std::string& name)
{
    for (xml_node n = start; n; n = NextElem(n))
        if (NameMatches(n, name))
            return n;
    return xml_node();
}

// False for a null node, whose type is not pcdata, so callers can pass next_sibling() unchecked. A
// CDATA section does not count even when it holds only blanks.
bool IsWhitespaceText(xml_node n)
{
    if (n.type() != pugi::node_pcdata)
        return false;
    for (const char* p = n.value(); *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    return true;
}

// Names are written out without escaping, so one holding a space or ">" would change the markup
// around it; Add and SetAttrib refuse such names here. Above ASCII the test is coarse: everything
// except two code points is accepted.
bool IsXmlName(const wchar_t* s)
{
    if (!s || !*s)
        return false;
    for (const wchar_t* p = s; *p; ++p) {
        const wchar_t c = *p;
        const bool start = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c == L':' ||
                           (c >= 0x80 && c != 0xFFFE && c != 0xFFFF);
        const bool rest = start || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.';
        // The first character must be a start character, later ones may also be digits, "-" or
        // ".": "a1" passes, while "1a" and "-a" fail.
        if (p == s ? !start : !rest)
            return false;
    }
    return true;
}

// Pre-order walk of a subtree, root included, without recursion.
template <class F>
void ForEachInTree(xml_node root, F f)
{
    // f runs before the node's children are read and must not unlink nodes, since the walk goes on
    // from n afterwards.
    xml_node n = root;
    while (n) {
        f(n);
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        // Climb until some ancestor has a next sibling, but stop at root: its own siblings are
        // outside the subtree.
        while (n != root && !n.next_sibling())
            n = n.parent();
        if (n == root)
            break;
        n = n.next_sibling();
    }
}

// The same over two trees of equal shape (a tree and its copy).
template <class F>
void ForEachPair(xml_node a, xml_node b, F f)
{
    const xml_node ra = a;
    // The links of a alone steer the walk and b repeats each step, so differing shapes would pair
    // the wrong nodes.
    while (a && b) {
        f(a, b);
        if (a.first_child()) {
            a = a.first_child();
            b = b.first_child();
            continue;
        }
        while (a != ra && !a.next_sibling()) {
            a = a.parent();
            b = b.parent();
        }
        if (a == ra)
            break;
        a = a.next_sibling();
        b = b.next_sibling();
    }
}

std::wstring ErrorAt(const std::wstring& text, std::size_t pos, const std::wstring& why)
{
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == L'\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return L"Parse error at line " + std::to_wstring(line) + L", column " + std::to_wstring(column) + L": " + why;
}

// Characters in the first byteOffset bytes of well-formed UTF-8.
std::size_t WideOffset(const std::string& utf8, std::ptrdiff_t byteOffset)
{
    // Bytes of the form 10xxxxxx continue a character and are not counted. With "é<", byte offset
    // 2 gives 1, the index of "<" in the wide text. A negative offset counts as 0.
    std::size_t count = 0;
    const std::size_t end = byteOffset < 0 ? 0 : std::min<std::size_t>(byteOffset, utf8.size());
    for (std::size_t i = 0; i < end; ++i)
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80)
            ++count;
    return count;
}

struct Parsed {
    // Held by pointer so that handing the document over leaves its nodes, and the document node
    // itself, at the addresses that key the spans.
    std::unique_ptr<pugi::xml_document> doc;
    SpanMap spans;
};

// Fills out only at the very end, so a failure leaves it as it was and sets error. With fragment
// set, the text may have several top-level elements or none, as SetElemContent needs.
bool ParseMarkup(const std::wstring& text, bool fragment, Parsed& out, std::wstring& error)
{
    // pugixml hands out names and values as NUL-terminated strings, so a NUL in the text would cut
    // them short; it is reported before parsing.
    const std::size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) {
        error = ErrorAt(text, nul, L"NUL character");
        return false;
    }
    const std::string utf8 = WideToUtf8(text);
    auto doc = std::make_unique<pugi::xml_document>();
    const unsigned options = kParseOptions | (fragment ? pugi::parse_fragment : 0u);
    const pugi::xml_parse_result r = doc->load_buffer(utf8.data(), utf8.size(), options, pugi::encoding_utf8);
    if (!r) {
        // The parser reports a byte offset into the UTF-8 copy, while ErrorAt counts in the wide
        // text, hence the conversion.
        error = ErrorAt(text, WideOffset(utf8, r.offset), W(r.description()));
        return false;
    }
    auto src = std::make_shared<const std::wstring>(text);
    std::vector<ElemExtent> extents;
    std::size_t errorPos = 0;
    std::wstring why;
    // The second pass measures the elements and can also reject text that pugixml let through.
    if (!MarkupDetail::ScanMarkup(*src, fragment, extents, errorPos, why)) {
        error = ErrorAt(text, errorPos, why);
        return false;
    }
    SpanMap spans;
    std::size_t k = 0;
    bool match = true;
    // Extents are handed out in the order in which the walk meets the elements, parent before
    // children, so the k-th element takes the k-th extent. The lambda's return does not stop the
    // walk; match remembers the failure.
    ForEachInTree(*doc, [&](xml_node n) {
        if (!IsElem(n))
            return;
        if (k >= extents.size()) {
            match = false;
            return;
        }
        spans[n.internal_object()] = SourceSpan{src, extents[k++]};
    });
    // Too few extents clears match, too many leaves k short of the size. Either way the spans
    // would point at the wrong text, so the parse fails.
    if (!match || k != extents.size()) {
        error = L"Parse error: malformed markup"; // the two passes saw different elements
        return false;
    }
    ElemExtent whole;
    whole.contentEnd = whole.end = text.size();
    // The document node gets a span over the whole text, which lets what stands outside the root
    // element, such as a declaration or a final line break, be copied from the source too.
    spans[doc->internal_object()] = SourceSpan{src, whole};
    out.doc = std::move(doc);
    out.spans = std::move(spans);
    return true;
}

// ErrorAt over UTF-8 text: the column counts characters, not bytes.
std::wstring ErrorAtUtf8(std::string_view text, std::size_t pos, const std::wstring& why)
{
    // Bytes that continue a character do not move the column, so in "é<" the byte offset 2 gives
    // column 2.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return L"Parse error at line " + std::to_wstring(line) + L", column " + std::to_wstring(column) + L": " + why;
}

// An empty, reversed or out-of-range slice appends nothing, so callers can ask for the gap between
// two adjacent elements without testing whether there is one.
void AppendSlice(std::wstring& out, const std::wstring& src, std::size_t from, std::size_t to)
{
    if (from < to && to <= src.size())
        out.append(src, from, to - from);
}

void WriteAttributes(xml_node n, std::wstring& out)
{
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        out += L' ';
        out += W(a.name());
        out += L"=\"";
        // A reader normalises a literal CR, LF or TAB in an attribute value
        // to a space (and CR LF to one): as references they come back.
        Platform::AppendXmlEscaped(out, W(a.value()), Platform::kXmlAttribute);
        out += L'"';
    }
}

// Leaves the tag open: the writer adds ">" or "/>" once it knows whether content follows.
void WriteStartTag(xml_node n, std::wstring& out)
{
    out += L'<';
    out += W(n.name());
    WriteAttributes(n, out);
}

// Writes a node that is not an element, from its parsed value. Text is escaped again because
// parsing decoded its references; CDATA, comments and processing instructions go out as they are.
void WriteLeaf(xml_node n, std::wstring& out)
{
    switch (n.type()) {
    case pugi::node_pcdata:
        Platform::AppendXmlEscaped(out, W(n.value()), Platform::kXmlText);
        break;
    case pugi::node_cdata:
        // Nothing can be escaped inside CDATA, so the value must not hold "]]>". Add and SetData
        // check that before they create such a node.
        out += L"<![CDATA[" + W(n.value()) + L"]]>";
        break;
    case pugi::node_comment:
        out += L"<!--" + W(n.value()) + L"-->";
        break;
    case pugi::node_pi:
        out += L"<?" + W(n.name());
        if (*n.value())
            out += L" " + W(n.value());
        out += L"?>";
        break;
    case pugi::node_declaration:
        out += L"<?" + W(n.name());
        WriteAttributes(n, out);
        out += L"?>";
        break;
    case pugi::node_doctype:
        out += L"<!DOCTYPE " + W(n.value()) + L">";
        break;
    default:
        break;
    }
}

} // namespace

struct CMarkup::Impl {
    // The cursor: main is a child element of parent, and child a child element of main. A null
    // main or child means "before the first", so the next search starts at the first element.
    struct Pos {
        xml_node parent, main, child;
    };

    std::unique_ptr<pugi::xml_document> doc = std::make_unique<pugi::xml_document>();
    SpanMap spans;
    Pos pos;
    // Positions by name. Forget drops those that refer to a removed element, so RestorePos can
    // trust what it finds still to be in the tree.
    std::map<std::wstring, Pos> saved;
    std::wstring error;
    // Outlives Clear and SetDoc, so the encoding noted while loading is still there when the
    // document is saved.
    int docFlags = 0;

    Impl() { ResetPos(); }

    void ResetPos() { pos = Pos{*doc, xml_node(), xml_node()}; }

    void Clear()
    {
        // A new document makes the old nodes invalid, so spans, saved positions and the cursor
        // have to go in the same step.
        doc = std::make_unique<pugi::xml_document>();
        spans.clear();
        saved.clear();
        ResetPos();
    }

    // Runs fn; memory running out fails it with a reason, and when the
    // document was being replaced, leaves it empty.
    template <typename Fn>
    bool NoThrow(bool replacing, Fn fn)
    {
        try {
            return fn();
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        // The catch clauses fall through to here. With replacing false the document keeps whatever
        // state fn had reached; other exceptions pass through to the caller.
        if (replacing) {
            doc->reset();
            spans.clear();
            saved.clear();
            ResetPos();
        }
        error = kOutOfMemory;
        return false;
    }

    void CopyFrom(const Impl& o);
    const SourceSpan* FindSpan(xml_node n) const
    {
        auto it = spans.find(n.internal_object());
        return it == spans.end() ? nullptr : &it->second;
    }
    void Touch(xml_node n, bool tag, bool content);
    void Forget(xml_node n);
    void Remove(xml_node n);
    void RemoveChildren(xml_node n);
    void CopySpans(xml_node from, xml_node to, const SpanMap& fromSpans);
    xml_node Place(xml_node parent, xml_node ref, bool before, int flags,
                   const std::function<xml_node(xml_node, int, xml_node)>& create);
    bool Add(const wchar_t* name, const wchar_t* data, int flags, bool before, bool asChild);
    bool AddSub(const wchar_t* markup, int flags, bool before, bool asChild);
    // An added element becomes the child position, or the main one with no child.
    void TakeAdded(xml_node e, bool asChild)
    {
        // Adding a child leaves main where it is, so repeated calls append siblings one after
        // another under the same parent.
        if (asChild) {
            pos.child = e;
        } else {
            pos.main = e;
            pos.child = xml_node();
        }
    }
    bool Remove(bool asChild);
    bool SetData(xml_node n, const wchar_t* text, int flags);
    bool SetAttrib(xml_node n, const wchar_t* name, const wchar_t* value);
    void Write(xml_node top, std::wstring& out) const;
};

// The copied nodes have new addresses, so spans, cursor and saved positions are translated through
// a map from old node to new. Source strings are shared, while the clean flags are copied by
// value, so each document tracks its own edits.
void CMarkup::Impl::CopyFrom(const Impl& o)
{
    doc = std::make_unique<pugi::xml_document>();
    doc->reset(*o.doc);
    spans.clear();
    saved.clear();
    std::unordered_map<NodeKey, xml_node> map;
    ForEachPair(*o.doc, *doc, [&](xml_node a, xml_node b) {
        if (!IsElem(a) && a.type() != pugi::node_document)
            return;
        // The document node is mapped as well as the elements, since it is the cursor's parent at
        // the top level.
        map[a.internal_object()] = b;
        if (const SourceSpan* s = o.FindSpan(a))
            spans[b.internal_object()] = *s;
    });
    auto tr = [&](xml_node n) {
        // A null position is not in the map and so stays null.
        auto it = map.find(n.internal_object());
        return it == map.end() ? xml_node() : it->second;
    };
    auto trPos = [&](const Pos& p) { return Pos{tr(p.parent), tr(p.main), tr(p.child)}; };
    pos = trPos(o.pos);
    if (!pos.parent)
        ResetPos();
    for (const auto& s : o.saved)
        saved[s.first] = trPos(s.second);
    error = o.error;
    docFlags = o.docFlags;
}

// An edit of n: its start tag (tag) or its list of children (content)
// no longer reads as the source; neither do the subtrees above it.
void CMarkup::Impl::Touch(xml_node n, bool tag, bool content)
{
    auto it = spans.find(n.internal_object());
    if (it != spans.end()) {
        // Flags go from true to false only; nothing here restores them, even if an edit puts the
        // old value back.
        it->second.tagClean = it->second.tagClean && !tag;
        it->second.contentClean = it->second.contentClean && !content;
    }
    // Ancestors are marked because their source slice contains n's old text. Elements made by Add
    // have no span and are stepped over, but the marking continues above them.
    for (xml_node x = n; x; x = x.parent()) {
        auto a = spans.find(x.internal_object());
        if (a == spans.end())
            continue;
        if (!a->second.subtreeClean && x != n)
            break; // everything above is marked already
        a->second.subtreeClean = false;
    }
}

// Before n's subtree goes: drop what refers to its nodes, so no span or
// position outlives the node (pugixml reuses the memory).
void CMarkup::Impl::Forget(xml_node n)
{
    // Keys are collected first and compared afterwards, because a position may refer to any
    // element in the subtree, not just to n. Null and the document node are never in the set, so
    // they cannot match.
    std::unordered_set<NodeKey> gone;
    ForEachInTree(n, [&](xml_node x) {
        if (IsElem(x)) {
            spans.erase(x.internal_object());
            gone.insert(x.internal_object());
        }
    });
    auto hit = [&](const Pos& p) {
        return gone.count(p.parent.internal_object()) || gone.count(p.main.internal_object()) ||
               gone.count(p.child.internal_object());
    };
    for (auto it = saved.begin(); it != saved.end();)
        it = hit(it->second) ? saved.erase(it) : std::next(it);
    // The order is from the outside in: losing the parent resets the whole cursor, losing main
    // also drops child, and losing child affects nothing else.
    if (gone.count(pos.parent.internal_object()))
        ResetPos();
    if (gone.count(pos.main.internal_object()))
        pos.main = pos.child = xml_node();
    if (gone.count(pos.child.internal_object()))
        pos.child = xml_node();
}

void CMarkup::Impl::Remove(xml_node n)
{
    // The parent is read before the node goes. Forget comes before remove_child because it still
    // has to walk the subtree.
    xml_node parent = n.parent();
    Forget(n);
    parent.remove_child(n);
}

void CMarkup::Impl::RemoveChildren(xml_node n)
{
    // Asks for the first child anew each time, as the previous one no longer exists.
    while (xml_node c = n.first_child())
        Remove(c);
}

// Gives a copied subtree the spans of its original under the new node addresses, so it is still
// written from its own source string after the original document is freed.
void CMarkup::Impl::CopySpans(xml_node from, xml_node to, const SpanMap& fromSpans)
{
    ForEachPair(from, to, [&](xml_node a, xml_node b) {
        if (!IsElem(a))
            return;
        auto it = fromSpans.find(a.internal_object());
        if (it != fromSpans.end())
            spans[b.internal_object()] = it->second;
    });
}

// Where Place tells create to put the node, relative to the anchor; kEnd comes with a null anchor
// and means append.
enum { kAfter, kBefore, kEnd };

// Puts a new node under parent: after ref (past the line break that
// follows it) or before it; without ref at the end (first element for
// before). In line mode the new node gets a line break after it, and an
// element receiving its first child one after its start tag.
xml_node CMarkup::Impl::Place(xml_node parent, xml_node ref, bool before, int flags,
                              const std::function<xml_node(xml_node, int, xml_node)>& create)
{
    const bool lines = !(flags & MNF_WITHNOLINES);
    // This goes in before the new node, so adding "b" to an empty "a" leaves "a" with three
    // children: a line break, b, and a line break.
    if (lines && IsElem(parent) && !parent.first_child())
        parent.append_child(pugi::node_pcdata).set_value("\r\n");
    xml_node anchor;
    int where = kEnd;
    if (before) {
        anchor = ref ? ref : FirstElem(parent);
        where = anchor ? kBefore : kEnd;
    } else if (ref) {
        anchor = ref;
        // Skipping the whitespace after ref puts the new element at the start of the next line
        // rather than between ref and its line break.
        if (lines && IsWhitespaceText(ref.next_sibling()))
            anchor = ref.next_sibling();
        where = kAfter;
    }
    // The caller creates the node, so that Add can make an empty element and AddSub a deep copy
    // under the same placement rules.
    xml_node n = create(parent, where, anchor);
    if (n && lines)
        parent.insert_child_after(pugi::node_pcdata, n).set_value("\r\n");
    return n;
}

bool CMarkup::Impl::Add(const wchar_t* name, const wchar_t* data, int flags, bool before, bool asChild)
{
    if (!IsXmlName(name))
        return false;
    // One level apart: a child goes under main next to the child position, any other element goes
    // under parent next to main.
    const xml_node parent = asChild ? pos.main : pos.parent;
    const xml_node ref = asChild ? pos.child : pos.main;
    if (!parent || (parent.type() == pugi::node_document && FirstElem(parent)))
        return false; // no main element for a child, or a second root
    const std::string n8 = U8(name);
    const std::wstring text = data ? data : L"";
    xml_node e = Place(parent, ref, before, flags, [&](xml_node p, int where, xml_node a) {
        xml_node c = where == kBefore  ? p.insert_child_before(pugi::node_element, a)
                     : where == kAfter ? p.insert_child_after(pugi::node_element, a)
                                       : p.append_child(pugi::node_element);
        c.set_name(n8.c_str());
        return c;
    });
    if (!e)
        return false;
    if (!text.empty()) {
        // Text containing "]]>" would end the section early, so it is stored as ordinary text and
        // escaped on writing.
        const bool cdata = (flags & MNF_WITHCDATA) && text.find(L"]]>") == std::wstring::npos;
        e.append_child(cdata ? pugi::node_cdata : pugi::node_pcdata).set_value(WideToUtf8(text).c_str());
    }
    // The parent's list of children no longer matches its source. The new element has no span, so
    // it is generated in full.
    Touch(parent, false, true);
    TakeAdded(e, asChild);
    return true;
}

bool CMarkup::Impl::AddSub(const wchar_t* markup, int flags, bool before, bool asChild)
{
    const xml_node parent = asChild ? pos.main : pos.parent;
    const xml_node ref = asChild ? pos.child : pos.main;
    if (!parent || (parent.type() == pugi::node_document && FirstElem(parent)))
        return false;
    Parsed sub;
    // Parsed before the tree is touched, so bad markup changes nothing but the error text.
    if (!ParseMarkup(markup ? markup : L"", false, sub, error))
        return false;
    // Only the root element is taken over; a declaration or comments around it stay behind in sub.
    const xml_node proto = sub.doc->document_element();
    xml_node e = Place(parent, ref, before, flags, [&](xml_node p, int where, xml_node a) {
        return where == kBefore  ? p.insert_copy_before(proto, a)
               : where == kAfter ? p.insert_copy_after(proto, a)
                                 : p.append_copy(proto);
    });
    if (!e)
        return false;
    // The copied spans are still clean, so the inserted element is written exactly as given while
    // Touch marks its new parent as changed.
    CopySpans(proto, e, sub.spans);
    Touch(parent, false, true);
    TakeAdded(e, asChild);
    return true;
}

// Steps back to the element before the removed one, or to null if it was the first. Either way the
// next FindElem or FindChildElem starts with the element that followed, so a find-and-remove loop
// skips nothing.
bool CMarkup::Impl::Remove(bool asChild)
{
    const xml_node n = asChild ? pos.child : pos.main;
    if (!n)
        return false;
    // Both neighbours are read now, because n is unusable after its removal.
    const xml_node parent = n.parent();
    const xml_node prev = PrevElem(n);
    // The whitespace after the element goes with it, which undoes the line break that Place adds
    // and leaves no blank line.
    if (IsWhitespaceText(n.next_sibling()))
        Remove(n.next_sibling());
    // An xml_node argument picks the overload that forgets and unlinks the node, not this one
    // taking a bool.
    Remove(n);
    Touch(parent, false, true);
    if (asChild) {
        pos.child = prev;
    } else {
        pos.main = prev;
        pos.child = xml_node();
    }
    return true;
}

// Refuses an element that has child elements. Otherwise its whole content is replaced, comments
// included; null or empty text leaves it with no content.
bool CMarkup::Impl::SetData(xml_node n, const wchar_t* text, int flags)
{
    if (!n || FirstElem(n))
        return false;
    const std::wstring t = text ? text : L"";
    RemoveChildren(n);
    if (!t.empty()) {
        const bool cdata = (flags & MNF_WITHCDATA) && t.find(L"]]>") == std::wstring::npos;
        n.append_child(cdata ? pugi::node_cdata : pugi::node_pcdata).set_value(WideToUtf8(t).c_str());
    }
    Touch(n, false, true);
    return true;
}

bool CMarkup::Impl::SetAttrib(xml_node n, const wchar_t* name, const wchar_t* value)
{
    if (!n || !IsXmlName(name))
        return false;
    const std::string n8 = U8(name), v8 = U8(value);
    pugi::xml_attribute a = n.attribute(n8.c_str());
    // Setting the value an attribute already has is not an edit, so the tag keeps its source
    // spelling, including quotes and spacing.
    if (a && v8 == a.value())
        return true;
    if (!a)
        a = n.append_attribute(n8.c_str());
    a.set_value(v8.c_str());
    Touch(n, true, false);
    return true;
}

// Text of an element (or the document) with its subtree: untouched parts
// from their source, the rest generated. Iterative for deep trees.
void CMarkup::Impl::Write(xml_node top, std::wstring& out) const
{
    // One element whose start tag is out and whose end tag is due: next is the child to handle
    // next, and pos, used with fromSource, is how far the source has been copied.
    struct Frame {
        xml_node node, next;
        const SourceSpan* span;
        bool fromSource;
        std::size_t pos;
    };
    std::vector<Frame> stack;
    auto open = [&](xml_node n) {
        const SourceSpan* s = FindSpan(n);
        // An untouched subtree is a single slice, with no descent. In "<r><a/> <b/></r>" with b's
        // attribute changed, a is copied as 3 to 7, the space as 7 to 8, and only b's tag is
        // generated.
        if (s && s->subtreeClean) {
            AppendSlice(out, *s->src, s->ext.start, s->ext.end);
            return;
        }
        const bool isDoc = n.type() == pugi::node_document;
        if (!isDoc) {
            // openEnd lies before the closing ">" or "/>", because content may have been added or
            // removed since; the right ending is chosen below.
            if (s && s->tagClean)
                AppendSlice(out, *s->src, s->ext.start, s->ext.openEnd);
            else
                WriteStartTag(n, out);
        }
        if (!n.first_child()) {
            if (isDoc)
                return;
            if (s && s->contentClean && !s->ext.selfClosing) { // "<a></a>" stays so
                out += L'>';
                AppendSlice(out, *s->src, s->ext.contentEnd, s->ext.end);
            } else {
                out += L"/>";
            }
            return;
        }
        if (!isDoc)
            out += L'>';
        Frame f{n, n.first_child(), s, false, 0};
        if (s && s->contentClean) {
            f.fromSource = true;
            // Gaps are copied by offset from the parent's string, so every child element must have
            // an extent in that same string; otherwise the content is generated node by node.
            for (xml_node c = FirstElem(n); c && f.fromSource; c = NextElem(c)) {
                const SourceSpan* cs = FindSpan(c);
                f.fromSource = cs && cs->src == s->src;
            }
            f.pos = s->ext.contentStart;
        }
        stack.push_back(f);
    };
    auto close = [&](const Frame& f) {
        if (f.node.type() == pugi::node_document)
            return;
        const SourceSpan* s = f.span;
        if (s && f.fromSource && !s->ext.selfClosing) {
            AppendSlice(out, *s->src, s->ext.contentEnd, s->ext.end);
            return;
        }
        out += L"</" + W(f.node.name()) + L">";
    };
    open(top);
    while (!stack.empty()) {
        // open may push a frame and move the vector's storage, so f must be brought up to date
        // before that call and not used after it.
        Frame& f = stack.back();
        if (f.fromSource) {
            const xml_node c = ElemFrom(f.next);
            if (c) {
                const SourceSpan* cs = FindSpan(c);
                // Copies the text and comments between the previous child element and this one as
                // they were written, so "&#65;" is not turned into "A".
                AppendSlice(out, *f.span->src, f.pos, cs->ext.start);
                f.pos = cs->ext.end;
                f.next = c.next_sibling();
                open(c);
                continue;
            }
            // What follows the last child element, or the whole content when there is none.
            AppendSlice(out, *f.span->src, f.pos, f.span->ext.contentEnd);
        } else if (f.next) {
            const xml_node c = f.next;
            f.next = c.next_sibling();
            if (IsElem(c))
                open(c);
            else
                WriteLeaf(c, out);
            continue;
        }
        // Copied before the pop, which destroys the frame f refers to.
        const Frame done = f;
        stack.pop_back();
        close(done);
    }
}

// ---------------------------------------------------------------------------

CMarkup::CMarkup() : m_p(std::make_unique<Impl>()) {}
CMarkup::CMarkup(const wchar_t* doc) : CMarkup() { SetDoc(doc); }
// The constructor cannot return the result; after a failed parse the document is empty,
// IsWellFormed is false and GetError has the reason.
CMarkup::CMarkup(const std::wstring& doc) : CMarkup() { SetDoc(doc); }
CMarkup::CMarkup(const CMarkup& other) : CMarkup() { m_p->CopyFrom(*other.m_p); }
CMarkup& CMarkup::operator=(const CMarkup& other)
{
    if (this != &other)
        m_p->CopyFrom(*other.m_p);
    return *this;
}
// The moved-from object is left with an empty document, still usable.
CMarkup::CMarkup(CMarkup&& other) : CMarkup() { std::swap(m_p, other.m_p); }
CMarkup& CMarkup::operator=(CMarkup&& other)
{
    // The other object takes over this one's former document, and neither is left without an Impl,
    // which the methods use unchecked.
    std::swap(m_p, other.m_p);
    return *this;
}
CMarkup::~CMarkup() = default;

bool CMarkup::SetDoc(const wchar_t* doc) { return SetDoc(std::wstring(doc ? doc : L"")); }

// A failed parse also replaces the old document, leaving an empty one and the reason in the error
// text.
bool CMarkup::SetDoc(const std::wstring& doc)
{
    return m_p->NoThrow(true, [&] {
        Parsed parsed;
        std::wstring error = L"Empty document";
        const bool ok = !doc.empty() && ParseMarkup(doc, false, parsed, error);
        m_p->Clear();
        if (ok) {
            m_p->doc = std::move(parsed.doc);
            m_p->spans = std::move(parsed.spans);
            m_p->error.clear();
        } else {
            m_p->error = error;
        }
        // Clear left the cursor on the document that the move above has just destroyed, so it has
        // to be set again.
        m_p->ResetPos();
        return ok;
    });
}

// Makes the same checks as ParseMarkup but fills the caller's document directly and keeps no
// spans, so there is no source to write back from. On failure doc is empty.
bool CMarkup::ParseUtf8(std::string_view utf8, pugi::xml_document& doc, std::wstring& error)
{
    try {
        doc.reset();
        if (utf8.empty()) {
            error = L"Empty document";
            return false;
        }
        const std::size_t nul = utf8.find('\0');
        if (nul != std::string_view::npos) {
            error = ErrorAtUtf8(utf8, nul, L"NUL character");
            return false;
        }
        const pugi::xml_parse_result r = doc.load_buffer(utf8.data(), utf8.size(), kParseOptions, pugi::encoding_utf8);
        // Thrown so that running out of memory takes the same path whether pugixml or a container
        // reports it.
        if (r.status == pugi::status_out_of_memory)
            throw std::bad_alloc();
        if (!r) {
            error = ErrorAtUtf8(utf8, r.offset < 0 ? 0 : static_cast<std::size_t>(r.offset), W(r.description()));
            doc.reset();
            return false;
        }
        std::vector<ElemExtent> extents;
        std::size_t errorPos = 0;
        std::wstring why;
        // Run for its verdict alone; the extents are discarded.
        if (!MarkupDetail::ScanMarkup(utf8, false, extents, errorPos, why)) {
            error = ErrorAtUtf8(utf8, errorPos, why);
            doc.reset();
            return false;
        }
        error.clear();
        return true;
    } catch (const std::bad_alloc&) {
        doc.reset();
        error = kOutOfMemory;
        return false;
    }
}

std::wstring CMarkup::GetDoc() const
{
    std::wstring out;
    m_p->Write(*m_p->doc, out);
    return out;
}

// A failed load leaves no root element, so its presence is the test. It turns true as well once a
// root is added to an empty document.
bool CMarkup::IsWellFormed() const { return static_cast<bool>(m_p->doc->document_element()); }
const std::wstring& CMarkup::GetError() const { return m_p->error; }
int CMarkup::GetDocFormat() const { return m_p->docFlags; }
void CMarkup::SetDocFormat(int flags) { m_p->docFlags = flags; }

bool CMarkup::Load(const std::wstring& path)
{
    // A subclass's ReadTextFile may throw too.
    return m_p->NoThrow(true, [&] {
        std::wstring text, result;
        if (!ReadTextFile(path, text, &result)) {
            m_p->Clear();
            m_p->error = result.empty() ? L"Cannot read '" + path + L"'" : result;
            return false;
        }
        // The encoding flags were set by ReadTextFile and are not touched by SetDoc.
        return SetDoc(text);
    });
}

bool CMarkup::Save(const std::wstring& path)
{
    // Passes false because running out of memory while saving must not cost the caller the
    // document.
    return m_p->NoThrow(false, [&] {
        std::wstring result;
        if (WriteTextFile(path, GetDoc(), &result))
            return true;
        m_p->error = result.empty() ? L"Cannot write '" + path + L"'" : result;
        return false;
    });
}

namespace {

std::wstring FileError(const wchar_t* what, const std::wstring& path, int err)
{
    std::wstring text = Win32ErrorText(ErrnoToWin32(err));
    // Falls back to the bare number when the system has no text for the error, such as "errno 5".
    if (text.empty())
        text = L"errno " + std::to_wstring(err);
    return std::wstring(what) + L" '" + path + L"': " + text;
}

// The bytes of a regular file of at most CMarkup::kMaxFileSize bytes. Never
// through a symbolic link (a planted one would lend us another file), and
// never waiting: a FIFO or device is refused before it is opened, so
// neither a FIFO without a writer nor /dev/zero can hold or flood us.
// False with `why` saying what is wrong.
bool ReadAll(const std::wstring& path, std::string& bytes, std::wstring& why)
{
    const auto fail = [&](const std::wstring& reason) {
        why = L"Cannot read '" + path + L"': " + reason;
        bytes.clear();
        return false;
    };
    struct stat st {};
    const CFd held = OpenRegularFile(WideToUtf8(path), O_RDONLY | O_NOFOLLOW, ReadableKinds::File, &st);
    if (!held.Valid()) {
        // Kept at once, as later calls may overwrite errno. st started zeroed, so a nonzero
        // st_mode below means the file was examined before being refused.
        const int err = errno;
        if (err == ELOOP)
            return fail(L"a symbolic link, which is not followed");
        if (S_ISDIR(st.st_mode))
            return fail(L"a folder");
        if (st.st_mode && !S_ISREG(st.st_mode))
            return fail(L"not a regular file");
        why = FileError(L"Cannot read", path, err);
        return false;
    }
    const int fd = held.Get();
    const std::wstring tooLarge = L"larger than " + std::to_wstring(CMarkup::kMaxFileSize) + L" bytes";
    // Checked before reserve, so a huge file is turned down without allocating for it.
    if (static_cast<uint64_t>(st.st_size) > CMarkup::kMaxFileSize)
        return fail(tooLarge);
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // Reads until end of file rather than st_size bytes, since the size may change in between; the
    // reserved amount is only a hint.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            why = FileError(L"Cannot read", path, errno);
            bytes.clear();
            return false;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > CMarkup::kMaxFileSize) // grew while read
            return fail(tooLarge);
    }
}

// Exchanges the bytes of each 16-bit unit, which converts between the two UTF-16 byte orders in
// either direction. An odd last byte stays where it is.
std::string SwapPairs(std::string bytes)
{
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

// The file a path names: a symbolic link of ours (or root's) is followed
// to its target, so the save lands where readers of the link look and the
// link stays. A link that another user planted is replaced, never written
// through, as the kernel's protected_symlinks rule would have it.
bool ResolveTarget(const std::string& path, std::string& target, int& err)
{
    struct stat st {};
    // A failed lstat lands here too, so a file that does not exist yet is created under the given
    // path.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        target = path;
        return true;
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        // A link of ours whose target is missing fails here instead of being replaced by a file.
        err = errno;
        return false;
    }
    target = real;
    // realpath allocated the buffer, so it is freed with free.
    std::free(real);
    return true;
}

// Readers never see a half-written file; an existing file's permissions
// and owner carry over.
bool ReplaceFile(const std::string& path, const std::string& bytes, int& err)
{
    std::string target;
    if (!ResolveTarget(path, target, err))
        return false;
    ReplaceOptions options;
    options.keepModeAndOwner = true;
    if (WriteFileAtomically(target, bytes, options))
        return true;
    // Read straight after the failed write, before another call can change errno.
    err = errno;
    return false;
}

} // namespace

// Chooses the encoding by the byte order mark and drops the mark; without one the bytes are taken
// as UTF-8. Only the two UTF-16 forms are reported in format, the rest give 0. Input shorter than
// a mark simply fails the comparison.
std::wstring CMarkup::DecodeFileBytes(const std::string& bytes, int* format)
{
    int found = 0;
    std::wstring text;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = Utf8ToWide(std::string_view(bytes).substr(3));
    } else if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
        text = Utf16LeToWide(bytes.data() + 2, bytes.size() - 2);
        found = MDF_UTF16LEFILE;
    } else if (bytes.compare(0, 2, "\xFE\xFF") == 0) {
        const std::string le = SwapPairs(bytes.substr(2));
        text = Utf16LeToWide(le.data(), le.size());
        found = MDF_UTF16BEFILE;
    } else {
        text = Utf8ToWide(bytes);
    }
    if (format)
        *format = found;
    return text;
}

bool CMarkup::ReadTextFile(const std::wstring& path, std::wstring& text, std::wstring* result)
{
    try {
        text.clear();
        std::string bytes;
        std::wstring why;
        if (!ReadAll(path, bytes, why)) {
            if (result)
                *result = why;
            return false;
        }
        int format = 0;
        text = DecodeFileBytes(bytes, &format);
        // Replaces just the encoding bits and keeps the other flags, and does so after decoding,
        // so a failed read leaves the flags alone.
        m_p->docFlags = (m_p->docFlags & ~(MDF_UTF16LEFILE | MDF_UTF16BEFILE | MDF_UTF8PREAMBLE)) | format;
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (result)
        *result = kOutOfMemory;
    return false;
}

bool CMarkup::WriteTextFile(const std::wstring& path, const std::wstring& text, std::wstring* result)
{
    try {
        std::string bytes;
        // The little-endian flag wins if both UTF-16 flags are set; with neither, the file is
        // UTF-8, with a mark only on request.
        if (m_p->docFlags & MDF_UTF16LEFILE)
            bytes = "\xFF\xFE" + WideToUtf16Le(text);
        else if (m_p->docFlags & MDF_UTF16BEFILE)
            bytes = "\xFE\xFF" + SwapPairs(WideToUtf16Le(text));
        else
            bytes = ((m_p->docFlags & MDF_UTF8PREAMBLE) ? "\xEF\xBB\xBF" : "") + WideToUtf8(text);
        int err = 0;
        if (ReplaceFile(WideToUtf8(path), bytes, err))
            return true;
        if (result)
            *result = FileError(L"Cannot write", path, err);
        return false;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (result)
        *result = kOutOfMemory;
    return false;
}

// ---------------------------------------------------------------------------

void CMarkup::ResetPos() { m_p->ResetPos(); }
void CMarkup::ResetMainPos() { m_p->pos.main = m_p->pos.child = xml_node(); }
void CMarkup::ResetChildPos() { m_p->pos.child = xml_node(); }

// A plain name searches the siblings after main, so repeated calls step through the matches. A
// path containing "/" goes down level by level. The cursor moves only on success.
bool CMarkup::FindElem(const wchar_t* name)
{
    Impl::Pos& pos = m_p->pos;
    const std::wstring wname = name ? name : L"";
    if (wname.find(L'/') == std::wstring::npos) {
        const xml_node start = pos.main ? NextElem(pos.main) : FirstElem(pos.parent);
        const xml_node found = FindFrom(start, WideToUtf8(wname));
        if (!found)
            return false;
        pos.main = found;
        pos.child = xml_node();
        return true;
    }
    // An absolute path starts at the document, so calling again finds the same element; a relative
    // one goes on after main in its first step.
    const bool absolute = wname[0] == L'/';
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < wname.size();) {
        std::size_t j = wname.find(L'/', i);
        if (j == std::wstring::npos)
            j = wname.size();
        // Empty steps are dropped: "/r//a" means the same as "/r/a", and "/" alone finds nothing.
        if (j > i)
            steps.push_back(WideToUtf8(wname.substr(i, j - i)));
        i = j + 1;
    }
    if (steps.empty())
        return false;
    xml_node parent = absolute ? xml_node(*m_p->doc) : pos.parent;
    xml_node found;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool afterMain = i == 0 && !absolute && pos.main;
        // Each step takes the first match and does not go back: with "<a/><a><b/></a>", the path
        // "a/b" fails because the first a has no b.
        found = FindFrom(afterMain ? NextElem(pos.main) : FirstElem(parent), steps[i]);
        if (!found)
            return false;
        parent = found;
    }
    pos = Impl::Pos{found.parent(), found, xml_node()};
    return true;
}

bool CMarkup::FindChildElem(const wchar_t* name)
{
    Impl::Pos& pos = m_p->pos;
    // With no main element the first one is selected, and it stays selected even if no child is
    // found.
    if (!pos.main && !FindElem())
        return false;
    const xml_node start = pos.child ? NextElem(pos.child) : FirstElem(pos.main);
    const xml_node found = FindFrom(start, U8(name));
    if (!found)
        return false;
    pos.child = found;
    return true;
}

bool CMarkup::FindChildElemByAttrib(const wchar_t* name, const wchar_t* attrib, const wchar_t* value)
{
    Impl::Pos& pos = m_p->pos;
    if (!pos.main && !FindElem())
        return false;
    const std::string n8 = U8(name), a8 = U8(attrib), v8 = U8(value);
    const bool anyName = n8.empty() || n8 == "*";
    // An empty value must take the loop below: there a missing attribute reads as "" and matches,
    // whereas pugixml's search requires the attribute to exist.
    if (!pos.child && !anyName && !v8.empty()) {
        // From the first child: pugixml's own search, which runs without a
        // call per node (the main element holds no declaration, the only
        // other kind of node with a name and attributes).
        const xml_node found = pos.main.find_child_by_attribute(n8.c_str(), a8.c_str(), v8.c_str());
        if (found && IsElem(found))
            pos.child = found;
        return found && IsElem(found);
    }
    // Plain strcmp on the node's own texts: none of them holds a NUL.
    for (xml_node c = pos.child ? pos.child.next_sibling() : pos.main.first_child(); c; c = c.next_sibling()) {
        if (IsElem(c) && (anyName || std::strcmp(n8.c_str(), c.name()) == 0) &&
            std::strcmp(v8.c_str(), c.attribute(a8.c_str()).value()) == 0) {
            pos.child = c;
            return true;
        }
    }
    return false;
}

bool CMarkup::IntoElem()
{
    Impl::Pos& pos = m_p->pos;
    if (!pos.main)
        return false;
    // The child position becomes main, so after FindChildElem the found child can be read at once;
    // with no child, FindElem starts at the first one.
    pos = Impl::Pos{pos.main, pos.child, xml_node()};
    return true;
}

bool CMarkup::OutOfElem()
{
    Impl::Pos& pos = m_p->pos;
    if (!pos.parent || pos.parent.type() == pugi::node_document)
        return false;
    // The reverse of IntoElem: the old main becomes the child position, so a search for children
    // resumes after it.
    pos = Impl::Pos{pos.parent.parent(), pos.parent, pos.main};
    return true;
}

bool CMarkup::SavePos(const wchar_t* name)
{
    // Saving under a name already in use overwrites it; a null name shares the slot of the empty
    // one.
    m_p->saved[name ? name : L""] = m_p->pos;
    return true;
}

bool CMarkup::RestorePos(const wchar_t* name)
{
    auto it = m_p->saved.find(name ? name : L"");
    if (it == m_p->saved.end())
        return false;
    m_p->pos = it->second;
    return true;
}

int CMarkup::GetElemLevel() const
{
    if (!m_p->pos.main)
        return -1;
    // Counts the elements above main, so the root is at level 0; -1 means there is no main
    // element.
    int level = 0;
    for (xml_node x = m_p->pos.main.parent(); x && x.type() != pugi::node_document; x = x.parent())
        ++level;
    return level;
}

namespace {

std::wstring DataOf(xml_node n)
{
    // An element with child elements yields an empty string, not its mixed text. Otherwise text
    // and CDATA are joined and comments skipped: "a<!--x-->b" gives "ab".
    if (!n || FirstElem(n))
        return std::wstring();
    std::string text;
    for (xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
            text += c.value();
    return Utf8ToWide(text);
}

std::wstring AttribOf(xml_node n, const wchar_t* name)
{
    if (!n || !name)
        return std::wstring();
    // A missing attribute and an empty one both give an empty string; GetAttribName can tell them
    // apart.
    return W(n.attribute(U8(name).c_str()).value());
}

} // namespace

std::wstring CMarkup::GetTagName() const { return m_p->pos.main ? W(m_p->pos.main.name()) : std::wstring(); }
std::wstring CMarkup::GetChildTagName() const
{
    return m_p->pos.child ? W(m_p->pos.child.name()) : std::wstring();
}
std::wstring CMarkup::GetData() const { return DataOf(m_p->pos.main); }
std::wstring CMarkup::GetChildData() const { return DataOf(m_p->pos.child); }
std::wstring CMarkup::GetAttrib(const wchar_t* name) const { return AttribOf(m_p->pos.main, name); }
std::wstring CMarkup::GetChildAttrib(const wchar_t* name) const { return AttribOf(m_p->pos.child, name); }

std::wstring CMarkup::GetAttribName(int n) const
{
    if (!m_p->pos.main || n < 0)
        return std::wstring();
    pugi::xml_attribute a = m_p->pos.main.first_attribute();
    // n counts from 0 in document order; running past the last attribute gives a null one and so
    // an empty name.
    for (; a && n > 0; --n)
        a = a.next_attribute();
    return a ? W(a.name()) : std::wstring();
}

std::wstring CMarkup::GetSubDoc() const
{
    std::wstring out;
    if (m_p->pos.main)
        m_p->Write(m_p->pos.main, out);
    return out;
}

std::wstring CMarkup::GetChildSubDoc() const
{
    std::wstring out;
    if (m_p->pos.child)
        m_p->Write(m_p->pos.child, out);
    return out;
}

bool CMarkup::SetAttrib(const wchar_t* name, const wchar_t* value) { return m_p->SetAttrib(m_p->pos.main, name, value); }
bool CMarkup::SetAttrib(const wchar_t* name, int value)
{
    return SetAttrib(name, std::to_wstring(value).c_str());
}
bool CMarkup::SetChildAttrib(const wchar_t* name, const wchar_t* value)
{
    return m_p->SetAttrib(m_p->pos.child, name, value);
}
bool CMarkup::SetChildAttrib(const wchar_t* name, int value)
{
    return SetChildAttrib(name, std::to_wstring(value).c_str());
}
bool CMarkup::SetData(const wchar_t* text, int flags) { return m_p->SetData(m_p->pos.main, text, flags); }
bool CMarkup::SetChildData(const wchar_t* text, int flags) { return m_p->SetData(m_p->pos.child, text, flags); }

bool CMarkup::AddElem(const wchar_t* name, const wchar_t* data, int flags) { return m_p->Add(name, data, flags, false, false); }
bool CMarkup::InsertElem(const wchar_t* name, const wchar_t* data, int flags) { return m_p->Add(name, data, flags, true, false); }
bool CMarkup::AddChildElem(const wchar_t* name, const wchar_t* data, int flags) { return m_p->Add(name, data, flags, false, true); }
bool CMarkup::InsertChildElem(const wchar_t* name, const wchar_t* data, int flags) { return m_p->Add(name, data, flags, true, true); }
bool CMarkup::RemoveElem() { return m_p->Remove(false); }
bool CMarkup::RemoveChildElem() { return m_p->Remove(true); }
bool CMarkup::AddSubDoc(const wchar_t* markup, int flags) { return m_p->AddSub(markup, flags, false, false); }
bool CMarkup::InsertSubDoc(const wchar_t* markup, int flags) { return m_p->AddSub(markup, flags, true, false); }
bool CMarkup::AddChildSubDoc(const wchar_t* markup, int flags) { return m_p->AddSub(markup, flags, false, true); }
bool CMarkup::InsertChildSubDoc(const wchar_t* markup, int flags) { return m_p->AddSub(markup, flags, true, true); }

bool CMarkup::SetElemContent(const wchar_t* markup)
{
    xml_node main = m_p->pos.main;
    if (!main)
        return false;
    const std::wstring text = markup ? markup : L"";
    Parsed frag;
    // Parsed before anything is removed, so markup that fails leaves the element as it was. Empty
    // text skips the parse and just clears the content.
    if (!text.empty() && !ParseMarkup(text, true, frag, m_p->error))
        return false;
    m_p->RemoveChildren(main);
    m_p->pos.child = xml_node();
    if (frag.doc) {
        for (xml_node c = frag.doc->first_child(); c; c = c.next_sibling()) {
            const xml_node copy = main.append_copy(c);
            if (copy)
                m_p->CopySpans(c, copy, frag.spans);
        }
    }
    m_p->Touch(main, false, true);
    return true;
}

std::wstring CMarkup::EscapeText(const std::wstring& text, int flags)
{
    return Platform::EscapeXml(text, (flags & MNF_ESCAPEQUOTES) ? Platform::kXmlQuotes : Platform::kXmlText);
}

// A single pass that never rereads its output, so "&amp;lt;" becomes "&lt;" and not "<". An "&"
// that starts no valid reference is kept as it is.
std::wstring CMarkup::UnescapeText(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t len = 0;
        if (text[i] != L'&' || !MarkupDetail::IsValidReference(text, i, len)) {
            out += text[i];
            continue;
        }
        // len covers the "&" and the ";", and the body is what lies between: "&#x41;" has length 6
        // and body "#x41".
        const std::wstring_view body(text.data() + i + 1, len - 2);
        if (body == L"lt") out += L'<';
        else if (body == L"gt") out += L'>';
        else if (body == L"amp") out += L'&';
        else if (body == L"apos") out += L'\'';
        else if (body == L"quot") out += L'"';
        else {
            // Only numeric references may reach this branch; a further name accepted by
            // IsValidReference would need its own case above.
            const bool hex = body[1] == L'x';
            // Copied into a string because wcstoul needs a terminator, which the view lacks. "41"
            // read in base 16 gives "A".
            const std::wstring digits(body.substr(hex ? 2 : 1));
            out += static_cast<wchar_t>(std::wcstoul(digits.c_str(), nullptr, hex ? 16 : 10));
        }
        // Stops on the ";", and the loop's own increment moves past it.
        i += len - 1;
    }
    return out;
}

// ---------------------------------------------------------------------------
// UTF-8 views

namespace {

// The views store bare pugixml pointers, and these two rebuild the handles. A null pointer gives a
// null handle, whose name and value are empty.
pugi::xml_attribute AttrOf(void* p) { return pugi::xml_attribute(static_cast<pugi::xml_attribute_struct*>(p)); }
xml_node NodeOf(void* p) { return xml_node(static_cast<pugi::xml_node_struct*>(p)); }

} // namespace

// The returned text lies in the document's memory, so it must not be used after the attribute is
// changed or the document replaced.
std::string_view CMarkup::AttribView::Name() const { return AttrOf(m_attr).name(); }
std::string_view CMarkup::AttribView::Value() const { return AttrOf(m_attr).value(); }
CMarkup::AttribView CMarkup::AttribView::Next() const
{
    return AttribView(AttrOf(m_attr).next_attribute().internal_object());
}

std::string_view CMarkup::ElemView::Name() const { return NodeOf(m_node).name(); }
std::string_view CMarkup::ElemView::Attrib(const char* name) const
{
    return NodeOf(m_node).attribute(name).value();
}
CMarkup::AttribView CMarkup::ElemView::FirstAttrib() const
{
    return AttribView(NodeOf(m_node).first_attribute().internal_object());
}
// Text and comments are skipped. After the last element the view holds null, and asking that for
// its next yields null again.
CMarkup::ElemView CMarkup::ElemView::FirstChild() const { return ElemView(FirstElem(NodeOf(m_node)).internal_object()); }
CMarkup::ElemView CMarkup::ElemView::Next() const { return ElemView(NextElem(NodeOf(m_node)).internal_object()); }

// Views are not tracked as the cursor is: removing an element does not reset a view of it. With an
// empty document the view holds null.
CMarkup::ElemView CMarkup::GetRootView() const { return ElemView(m_p->doc->document_element().internal_object()); }
