#pragma once
// CMarkup: the XML document class of the system, a cursor over a pugixml
// tree with wide text at its interface.
//
// Position: a parent, a main and a child element. At the start (and after
// ResetPos) the parent is the document itself and there is no main and no
// child position. FindElem walks the parent's children forward from the main
// element, FindChildElem the main element's children forward from the child
// element; IntoElem and OutOfElem shift the three positions one level.
//
// Text kept exactly: GetDoc and GetSubDoc of a parsed document give the
// source text unchanged, byte for byte (spacing, quoting, references, line
// breaks). After an edit, the parts that were not touched are still taken
// from the source: an element whose subtree is unchanged keeps its exact
// text, an element whose attributes are unchanged keeps its start tag, and
// an element whose list of children is unchanged keeps the text between its
// child elements. Text that an edit created, or the content of an element
// whose children were changed, is written anew: attributes in double
// quotes, "&", "<" and ">" in text (and also quotes in attribute values) as
// entity references, an element without children as "<name/>" (unless it
// was written "<name></name>" and its content is untouched). The same
// holds for sub-documents added with AddSubDoc and SetElemContent.
//
// Line breaks: by default an added element is followed by "\r\n", and an
// element that receives its first child gets "\r\n" after its start tag
// (no indentation). With MNF_WITHNOLINES the element is added bare.
//
// Parsing is strict: a document parses only when it has exactly one root
// element, no text outside it, no unknown entity reference (entities that a
// DOCTYPE declares are never expanded: a reference to one is an error), no
// "<" in an attribute value, no repeated attribute and no NUL character. A
// failed parse leaves an empty document (no element), IsWellFormed false
// and GetError saying where and why.
//
// Files: Load reads through ReadTextFile and Save writes through
// WriteTextFile, both virtual so a subclass can keep files in another form.
// The default ReadTextFile reads regular files only, of at most
// kMaxFileSize bytes: a symbolic link (not followed), a FIFO, a device or a
// folder fails at once with a reason, as does a larger file. It takes UTF-8
// (with or without a byte-order mark) or UTF-16LE/BE with a byte-order
// mark, and remembers UTF-16 in the document format. The default
// WriteTextFile writes UTF-8 without a mark, UTF-16LE/BE with a mark when
// the document format says so (a document loaded from UTF-16 is saved the
// same way), or UTF-8 with a mark when MDF_UTF8PREAMBLE is set; it replaces
// the file atomically.
//
// Exceptions: SetDoc, Load, Save and the two file operations report running
// out of memory as a failure (GetError says so); the other operations may
// throw std::bad_alloc when memory runs out, and nothing else.
//
// Not thread-safe: one document belongs to one caller at a time.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
}

// Node flags of the Add/Set operations.
enum MarkupNodeFlags {
    MNF_WITHCDATA = 0x01,    // SetData/AddElem data as a CDATA section
    MNF_WITHNOLINES = 0x02,  // add without line breaks
    MNF_ESCAPEQUOTES = 0x100 // EscapeText: quotes as well
};

// Document format flags (GetDocFormat/SetDocFormat).
enum MarkupDocFlags {
    MDF_UTF16LEFILE = 0x01,
    MDF_UTF8PREAMBLE = 0x04,
    MDF_UTF16BEFILE = 0x80
};

class CMarkup {
public:
    // Largest file the default ReadTextFile reads.
    static constexpr std::size_t kMaxFileSize = std::size_t(64) << 20;

    CMarkup();
    explicit CMarkup(const wchar_t* doc);
    explicit CMarkup(const std::wstring& doc);
    // A copy holds the same document, positions and saved positions.
    CMarkup(const CMarkup& other);
    CMarkup& operator=(const CMarkup& other);
    CMarkup(CMarkup&& other);
    CMarkup& operator=(CMarkup&& other);
    virtual ~CMarkup();

    // Document.
    bool SetDoc(const wchar_t* doc); // null or empty: empty document, false
    bool SetDoc(const std::wstring& doc);
    std::wstring GetDoc() const;
    bool IsWellFormed() const; // the document holds a root element
    // Why the last parse (or Load/Save) failed; empty after a good parse.
    const std::wstring& GetError() const;
    bool Load(const std::wstring& path);
    bool Save(const std::wstring& path);
    int GetDocFormat() const;
    void SetDocFormat(int flags);

    // UTF-8 text (well-formed: the caller makes it so) parsed as SetDoc
    // parses a document, by the same strict rules, into a pugixml tree of
    // the caller's: for a reader that keeps a large document in UTF-8
    // without the wide source text this class keeps. The tree holds one
    // copy of the text. False, with the reason as GetError would give it
    // and an empty tree, where SetDoc would fail (out of memory included).
    static bool ParseUtf8(std::string_view utf8, pugi::xml_document& doc, std::wstring& error);

    // The two file operations. result, when given, receives the reason of
    // a failure.
    virtual bool ReadTextFile(const std::wstring& path, std::wstring& text, std::wstring* result);
    virtual bool WriteTextFile(const std::wstring& path, const std::wstring& text, std::wstring* result);

    // Position.
    void ResetPos();
    void ResetMainPos();
    void ResetChildPos();
    // name: null, empty or "*" matches any element. A path is accepted:
    // "/A/B" searches from the document start, "A/B" finds the next A after
    // the main element and its first child B; the last element found
    // becomes main and its parent the parent position.
    bool FindElem(const wchar_t* name = nullptr);
    bool FindChildElem(const wchar_t* name = nullptr);
    // FindChildElem that also wants the attribute to equal the value
    // exactly (a missing attribute reads as empty). The texts are converted
    // once, not per element: lookups among many siblings stay cheap.
    bool FindChildElemByAttrib(const wchar_t* name, const wchar_t* attrib, const wchar_t* value);
    bool IntoElem();
    bool OutOfElem();
    bool SavePos(const wchar_t* name = L"");
    bool RestorePos(const wchar_t* name = L"");
    // Depth of the main element: 0 for the root, -1 without a main element.
    int GetElemLevel() const;

    // Reading.
    std::wstring GetTagName() const;
    std::wstring GetChildTagName() const;
    // Text and CDATA content, unescaped; empty for an element that holds
    // child elements.
    std::wstring GetData() const;
    std::wstring GetChildData() const;
    std::wstring GetAttrib(const wchar_t* name) const;
    std::wstring GetChildAttrib(const wchar_t* name) const;
    std::wstring GetAttribName(int n) const; // empty past the last attribute
    std::wstring GetSubDoc() const;
    std::wstring GetChildSubDoc() const;

    // Writing. Names must be XML names; an invalid name fails.
    bool SetAttrib(const wchar_t* name, const wchar_t* value);
    bool SetAttrib(const wchar_t* name, int value);
    bool SetChildAttrib(const wchar_t* name, const wchar_t* value);
    bool SetChildAttrib(const wchar_t* name, int value);
    bool AddAttrib(const wchar_t* name, const wchar_t* value) { return SetAttrib(name, value); }
    bool AddAttrib(const wchar_t* name, int value) { return SetAttrib(name, value); }
    bool AddChildAttrib(const wchar_t* name, const wchar_t* value) { return SetChildAttrib(name, value); }
    bool AddChildAttrib(const wchar_t* name, int value) { return SetChildAttrib(name, value); }
    // Fails on an element that holds child elements.
    bool SetData(const wchar_t* text, int flags = 0);
    bool SetChildData(const wchar_t* text, int flags = 0);
    // AddElem: after the main element, or last among the parent's children;
    // InsertElem: before the main element, or first. The new element
    // becomes main. A second root element is refused.
    bool AddElem(const wchar_t* name, const wchar_t* data = L"", int flags = 0);
    bool InsertElem(const wchar_t* name, const wchar_t* data = L"", int flags = 0);
    // The same relative to the child position under the main element; the
    // new element becomes the child.
    bool AddChildElem(const wchar_t* name, const wchar_t* data = L"", int flags = 0);
    bool InsertChildElem(const wchar_t* name, const wchar_t* data = L"", int flags = 0);
    // Removes the element with its subtree and the line break after it; the
    // position moves to the previous sibling element (none for the first).
    bool RemoveElem();
    bool RemoveChildElem();
    // Adds the root element of a markup text as AddElem would.
    bool AddSubDoc(const wchar_t* markup, int flags = 0);
    bool InsertSubDoc(const wchar_t* markup, int flags = 0);
    bool AddChildSubDoc(const wchar_t* markup, int flags = 0);
    bool InsertChildSubDoc(const wchar_t* markup, int flags = 0);
    // Replaces the content of the main element by a markup fragment (text
    // and elements); the child position is cleared. A fragment that does
    // not parse changes nothing and fails.
    bool SetElemContent(const wchar_t* markup);

    // "<", "&", ">" as entity references (with MNF_ESCAPEQUOTES also the
    // quotes); UnescapeText turns the predefined and numeric references
    // back and leaves anything else as it is.
    static std::wstring EscapeText(const std::wstring& text, int flags = 0);
    static std::wstring UnescapeText(const std::wstring& text);
    // A file's bytes as ReadTextFile decodes them: UTF-8 with or without its
    // mark, UTF-16 (either order) after its mark; `format` gets the
    // MDF_UTF16LEFILE / MDF_UTF16BEFILE flag read (0 for UTF-8).
    static std::wstring DecodeFileBytes(const std::string& bytes, int* format = nullptr);

    // Read-only UTF-8 views of the tree, for walks that would otherwise
    // convert every name and value. The views point into the tree's own
    // storage: they hold until the document is next changed.
    class AttribView {
    public:
        AttribView() = default;
        explicit operator bool() const { return m_attr != nullptr; }
        std::string_view Name() const;
        std::string_view Value() const;
        AttribView Next() const;

    private:
        friend class CMarkup;
        explicit AttribView(void* attr) : m_attr(attr) {}
        void* m_attr = nullptr;
    };
    class ElemView {
    public:
        ElemView() = default;
        explicit operator bool() const { return m_node != nullptr; }
        std::string_view Name() const;
        // The first attribute of that name; empty when there is none.
        std::string_view Attrib(const char* name) const;
        AttribView FirstAttrib() const;
        ElemView FirstChild() const; // child elements only
        ElemView Next() const;       // next sibling element

    private:
        friend class CMarkup;
        explicit ElemView(void* node) : m_node(node) {}
        void* m_node = nullptr;
    };
    // The root element; none in an empty document.
    ElemView GetRootView() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_p;
};
