#pragma once
// Second pass over markup text that pugixml has accepted: it checks what
// pugixml lets through (entity references, text or a second element beside
// the root, "<" in attribute values, repeated attributes) and records where
// each element lies in the text, so unchanged elements keep their exact
// bytes. Iterative: nesting depth costs heap, not stack.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {
namespace MarkupDetail {

struct ElemExtent {
    std::size_t start = 0;        // '<' of the start tag
    std::size_t openEnd = 0;      // '>' or the '/' of "/>" ending the start tag
    std::size_t contentStart = 0; // after the start tag
    std::size_t contentEnd = 0;   // '<' of the end tag (openEnd when empty)
    std::size_t end = 0;          // after the element
    bool selfClosing = false;
};

// Elements in document (start tag) order. fragment: element content rather
// than a document (any number of elements and text at the top). On failure
// returns false with the offset and the reason.
bool ScanMarkup(std::wstring_view text, bool fragment, std::vector<ElemExtent>& elems, std::size_t& errorPos,
                std::wstring& error);
// The same over UTF-8 text, for readers that keep a document in UTF-8: the
// offsets are byte offsets.
bool ScanMarkup(std::string_view utf8, bool fragment, std::vector<ElemExtent>& elems, std::size_t& errorPos,
                std::wstring& error);

// True when text[pos] ('&') starts a predefined or numeric reference to a
// valid character; len receives its length.
bool IsValidReference(std::wstring_view text, std::size_t pos, std::size_t& len);

} // namespace MarkupDetail
} // namespace Platform
