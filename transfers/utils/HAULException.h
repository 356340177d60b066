#pragma once
// The file request manager's own exception; it never leaves the library.
// Thrown by value, caught where a transfer runs.
#include <string>

class CHAULException {
public:
    explicit CHAULException(std::wstring message) : m_strMessage(std::move(message)) {}
    virtual ~CHAULException() = default;
    virtual std::wstring GetErrorMessage() const { return m_strMessage; }

private:
    std::wstring m_strMessage;
};
