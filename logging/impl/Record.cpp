/*
 * Builds the UTF-8 text of a record in a growable buffer and lends each thread one such buffer to
 * reuse. Every append reserves space first, writes its bytes, then advances the byte size and the
 * UTF-16 unit count together, so the two describe the same text. CThreadLogText takes the thread's
 * buffer for its own lifetime and returns it trimmed; a nested record, or one logged after the
 * thread's buffer is gone, gets a temporary buffer instead.
 */
#include "logging/impl/Record.h"

#include <cstdlib>
#include <cstring>
#include <new>

CLogText::~CLogText()
{
    std::free(m_data);
}

// Doubles from 256 bytes, so 1000 needed bytes give 256, 512, 1024. The members change after
// realloc has succeeded; on failure the old block is still owned and its text intact when
// bad_alloc is thrown.
void CLogText::Grow(std::size_t needed)
{
    std::size_t capacity = m_capacity ? m_capacity : 256;
    while (capacity < needed)
        capacity *= 2;
    char* data = static_cast<char*>(std::realloc(m_data, capacity));
    if (!data)
        throw std::bad_alloc();
    m_data = data;
    m_capacity = capacity;
}

// A buffer above the limit is freed whole, its text included, so call this when the record is
// finished. The next append starts again at 256 bytes.
void CLogText::Trim(std::size_t keep)
{
    if (m_capacity <= keep)
        return;
    std::free(m_data);
    m_data = nullptr;
    m_capacity = 0;
    Clear();
}

void CLogText::AppendAscii(const char* text)
{
    AppendAscii(text, std::strlen(text));
}

void CLogText::AppendWide(std::wstring_view text)
{
    // Four bytes is the longest UTF-8 form, so this one reservation lets the loop write without
    // further checks.
    char* p = Reserve(text.size() * 4);
    char* const start = p;
    int64_t units = static_cast<int64_t>(text.size());
    for (wchar_t wc : text) {
        auto cp = static_cast<uint32_t>(wc);
        if (cp < 0x80) {
            *p++ = static_cast<char>(cp);
            continue;
        }
        // Counted before the replacement below, on the original value, so the total agrees with
        // Utf16UnitsOf. U+1F600, for example, adds two units and four bytes.
        if (cp > 0xFFFF)
            ++units; // a surrogate pair in UTF-16
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        if (cp < 0x800) {
            *p++ = static_cast<char>(0xC0 | (cp >> 6));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *p++ = static_cast<char>(0xE0 | (cp >> 12));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | (cp >> 18));
            *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    m_size += static_cast<std::size_t>(p - start);
    m_units += units;
}

void CLogText::AppendUtf8(std::string_view text)
{
    char* p = Reserve(text.size());
    std::memcpy(p, text.data(), text.size());
    m_size += text.size();
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        // Continuation bytes (10xxxxxx) are skipped, so a two-byte character counts once and a
        // four-byte one twice.
        if ((b & 0xC0) != 0x80)
            ++m_units; // one unit per character...
        if (b >= 0xF0)
            ++m_units; // ...two above U+FFFF
    }
}

void CLogText::AppendInt(long long value)
{
    if (value < 0) {
        AppendChar('-');
        // Negates in unsigned arithmetic, because the smallest long long has no positive
        // counterpart.
        AppendUnsigned(0ULL - static_cast<unsigned long long>(value));
        return;
    }
    AppendUnsigned(static_cast<unsigned long long>(value));
}

void CLogText::AppendUnsigned(unsigned long long value, unsigned base)
{
    // Enough for the 20 decimal or 16 hexadecimal digits of a 64-bit value. The base must stay
    // within the digit table, and base 2 would need 64 places.
    char digits[24];
    std::size_t n = 0;
    // The body runs at least once, so zero gives "0". Digits come out lowest first and are
    // reversed when copied.
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    char* p = Reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = digits[n - 1 - i];
    m_size += n;
    m_units += static_cast<int64_t>(n);
}

int64_t Utf16UnitsOf(std::wstring_view text)
{
    int64_t units = static_cast<int64_t>(text.size());
    for (wchar_t ch : text) {
        if (static_cast<uint32_t>(ch) > 0xFFFF)
            ++units;
    }
    return units;
}

namespace {

struct CThreadText {
    CLogText text;
    bool busy = false;
};

// Behind plain thread-local values, which outlast the thread-local
// destructors: a thread that logs after those have run (the main thread
// from exit handlers) gets a buffer of its own per record.
thread_local CThreadText* t_text = nullptr;
thread_local bool t_textGone = false;

// Setting t_textGone keeps the constructor below from making a new thread buffer that nothing
// would free.
struct CThreadTextOwner {
    ~CThreadTextOwner()
    {
        delete t_text;
        t_text = nullptr;
        t_textGone = true;
    }
};

// What a thread keeps between records; a longer record's memory is freed.
constexpr std::size_t kKeptCapacity = 64 * 1024;

} // namespace

CThreadLogText::CThreadLogText()
{
    if (!t_text && !t_textGone) {
        // Reaching this declaration registers the owner's destructor for the thread, so a thread
        // that logs nothing pays nothing.
        thread_local CThreadTextOwner owner;
        t_text = new CThreadText;
    }
    if (!t_text || t_text->busy) {
        m_text = new CLogText;
        m_owned = true;
        return;
    }
    t_text->busy = true;
    m_text = &t_text->text;
    m_text->Clear();
    m_owned = false;
}

CThreadLogText::~CThreadLogText()
{
    if (m_owned) {
        delete m_text;
        return;
    }
    // Trims while the buffer is still marked busy, then releases it for the next record.
    m_text->Trim(kKeptCapacity);
    t_text->busy = false;
}
