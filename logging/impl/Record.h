#pragma once
// One record on its way from a logger to the appenders' outputs, and the
// reusable buffer its UTF-8 text is built in. Internal to the library.
//
// The texts are views: the caller's strings live until the record is
// written. Records are formatted straight into UTF-8 in a buffer that each
// thread keeps from record to record, so a warm logging path allocates
// nothing.
#include "logging/Logger.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct CLogRecord {
    std::wstring_view message;
    std::wstring_view sourceFile;
    // The same file name in UTF-8 when the call site has it (its literal);
    // null otherwise.
    const char* sourceFileUtf8 = nullptr;
    int line = 0;
    std::wstring_view loggerName;
    // The logger's full name in UTF-8, converted once when it was resolved;
    // empty (null data) when unknown.
    std::string_view loggerNameUtf8;
    LogLevel level = INFO;
};

// A growable byte buffer that also counts the UTF-16 units of the text put
// in it (the unit the file size limit is counted in).
class CLogText {
public:
    CLogText() = default;
    CLogText(const CLogText&) = delete;
    CLogText& operator=(const CLogText&) = delete;
    ~CLogText();

    const char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    int64_t Units() const { return m_units; }
    void Clear()
    {
        m_size = 0;
        m_units = 0;
    }
    // Back to an earlier size and count (the format's slow road starts over).
    void Truncate(std::size_t size, int64_t units)
    {
        m_size = size;
        m_units = units;
    }
    // Gives back the memory of one huge record instead of keeping it.
    void Trim(std::size_t keep);

    // ASCII text: one unit per byte.
    void AppendAscii(const char* text, std::size_t length)
    {
        char* p = Reserve(length);
        for (std::size_t i = 0; i < length; ++i)
            p[i] = text[i];
        m_size += length;
        m_units += static_cast<int64_t>(length);
    }
    void AppendAscii(const char* text);
    void AppendChar(char ch)
    {
        *Reserve(1) = ch;
        ++m_size;
        ++m_units;
    }
    // Wide text as UTF-8 (U+FFFD for what is no Unicode scalar value), the
    // same bytes as the platform's codec.
    void AppendWide(std::wstring_view text);
    // Text that is UTF-8 already.
    void AppendUtf8(std::string_view text);
    // UTF-8 text whose length in UTF-16 units is known.
    void AppendEncoded(std::string_view text, int64_t units)
    {
        char* p = Reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
            p[i] = text[i];
        m_size += text.size();
        m_units += units;
    }
    // Decimal numbers without a trip through a string.
    void AppendInt(long long value);
    void AppendUnsigned(unsigned long long value, unsigned base = 10);

private:
    char* Reserve(std::size_t extra)
    {
        if (m_size + extra > m_capacity)
            Grow(m_size + extra);
        return m_data + m_size;
    }
    void Grow(std::size_t needed);

    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    int64_t m_units = 0;
};

// UTF-16 units of a wide text, as the size limit counts them.
int64_t Utf16UnitsOf(std::wstring_view text);

// The calling thread's record buffer, cleared, for the time of one record;
// a buffer of its own when the thread's is in use or already gone (a record
// logged from a thread-local destructor).
class CThreadLogText {
public:
    CThreadLogText();
    ~CThreadLogText();
    CThreadLogText(const CThreadLogText&) = delete;
    CThreadLogText& operator=(const CThreadLogText&) = delete;
    CLogText& Text() { return *m_text; }

private:
    CLogText* m_text;
    bool m_owned;
};
