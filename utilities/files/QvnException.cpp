/*
 * Builds exceptions that carry a wide message, an integer code and a UTF-8 copy of the message for
 * what(). Constructors that take an unsigned code first extend the text: CQvnException appends the
 * number, CQvnComException the system's wording for it. A CQvnComException may also own a
 * CComError, which is duplicated whenever the exception is copied.
 */
#include "utilities/QvnException.h"

#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <cstdio>
#include <unistd.h>

namespace {

std::wstring WithCode(std::wstring message, unsigned long code)
{
    // The cast makes large codes print as negative: 0xFFFFFFFF gives "-1", while "open" with code
    // 5 becomes "open: 5".
    const std::wstring number = std::to_wstring(static_cast<int>(code));
    return message.empty() ? number : message + L": " + number;
}

std::wstring WithSystemText(std::wstring message, unsigned long code)
{
    const std::wstring text = Platform::Win32ErrorText(static_cast<uint32_t>(code));
    return message.empty() ? text : message + L": " + text;
}

// Stands in for the debugger output: one write of the line to stderr.
void DebugOutput(const std::wstring& message)
{
    const std::string line = "CQvnComException::" + Platform::WideToUtf8(message) + "\n";
    // A failed or short write is ignored, so logging does not stop the exception from being built.
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

} // namespace

// m_utf8 is converted from m_message, so the class must declare m_message first: members
// initialise in declaration order.
CQvnException::CQvnException(const std::wstring& message, int code)
    : m_message(message), m_code(code), m_utf8(Platform::WideToUtf8(m_message))
{
}

CQvnException::CQvnException(unsigned long code, std::wstring message)
    : m_message(WithCode(std::move(message), code)), m_code(static_cast<int>(code)),
      m_utf8(Platform::WideToUtf8(m_message))
{
}

CQvnException::~CQvnException() = default;

CQvnException* CQvnException::Clone() const { return new CQvnException(*this); }
const std::wstring& CQvnException::GetMessageA() const { return GetMessageW(); }
const std::wstring& CQvnException::GetMessageW() const { return m_message; }
// The pointer refers to m_utf8 and is valid only until this object is assigned to or destroyed.
const char* CQvnException::what() const noexcept { return m_utf8.c_str(); }

CComError::CComError(int32_t hresult, std::wstring description)
    : m_hresult(hresult), m_description(std::move(description))
{
}

// A supplied description wins; the system text for the code is looked up only when it is empty.
std::wstring CComError::ErrorMessage() const
{
    if (!m_description.empty())
        return m_description;
    return Platform::Win32ErrorText(static_cast<uint32_t>(m_hresult));
}

// Keeps its own copy of the error and, unlike the two constructors below, writes nothing to
// stderr.
CQvnComException::CQvnComException(const std::wstring& message, const CComError& error, int code)
    : m_message(message), m_code(code), m_error(new CComError(error)),
      m_utf8(Platform::WideToUtf8(m_message))
{
}

CQvnComException::CQvnComException(const std::wstring& message, int code)
    : m_message(message), m_code(code), m_utf8(Platform::WideToUtf8(m_message))
{
    DebugOutput(m_message);
}

CQvnComException::CQvnComException(unsigned long code, std::wstring message)
    : m_message(WithSystemText(std::move(message), code)), m_code(static_cast<int>(code)),
      m_utf8(Platform::WideToUtf8(m_message))
{
    DebugOutput(m_message);
}

CQvnComException::CQvnComException(const CQvnComException& other)
    : std::exception(other), m_message(other.m_message), m_code(other.m_code),
      m_error(other.m_error ? new CComError(*other.m_error) : nullptr), m_utf8(other.m_utf8)
{
}

CQvnComException& CQvnComException::operator=(const CQvnComException& other)
{
    if (this != &other) {
        m_message = other.m_message;
        m_code = other.m_code;
        // The new copy exists before reset() frees the old error; a null source clears it.
        m_error.reset(other.m_error ? new CComError(*other.m_error) : nullptr);
        m_utf8 = other.m_utf8;
    }
    return *this;
}

CQvnComException::~CQvnComException() = default;

CQvnComException* CQvnComException::Clone() const { return new CQvnComException(*this); }
const std::wstring& CQvnComException::GetMessageA() const { return GetMessageW(); }
const std::wstring& CQvnComException::GetMessageW() const { return m_message; }
const char* CQvnComException::what() const noexcept { return m_utf8.c_str(); }
