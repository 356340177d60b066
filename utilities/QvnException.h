#pragma once
// Exceptions that leave the utilities library. CQvnException carries a text
// and a number (folder creation, zip extraction); CQvnComException stands
// for a failure of the management-query layer and stays inside the library.
#include "utilities/KitbagApi.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

class KITBAG_API CQvnException : public std::exception {
public:
    // Message and code as given.
    CQvnException(const std::wstring& message, int code);
    // message + ": " + code in decimal; only the code when message is empty.
    CQvnException(unsigned long code, std::wstring message);
    CQvnException(const CQvnException&) = default;
    CQvnException& operator=(const CQvnException&) = default;
    ~CQvnException() override;

    // A heap copy; the caller deletes it.
    virtual CQvnException* Clone() const;
    // Both answer through GetMessageW, so an override there changes both.
    virtual const std::wstring& GetMessageA() const;
    virtual const std::wstring& GetMessageW() const;

    int GetErrorCode() const { return m_code; }
    // The message as UTF-8.
    const char* what() const noexcept override;

private:
    std::wstring m_message;
    int m_code;
    std::string m_utf8;
};

// The error a failing management query reports: its result code and, when
// the source gave one, a description.
class KITBAG_API CComError {
public:
    explicit CComError(int32_t hresult, std::wstring description = std::wstring());
    int32_t Error() const { return m_hresult; }
    const std::wstring& Description() const { return m_description; }
    // The description, or the system text of the code when there is none.
    std::wstring ErrorMessage() const;

private:
    int32_t m_hresult;
    std::wstring m_description;
};

class KITBAG_API CQvnComException : public std::exception {
public:
    // Message, code and an owned copy of the error.
    CQvnComException(const std::wstring& message, const CComError& error, int code);
    // Message and code, no error; writes "CQvnComException::<message>" to stderr.
    CQvnComException(const std::wstring& message, int code);
    // message + ": " + the system text of code (only that text when message
    // is empty); no error; the same stderr line.
    CQvnComException(unsigned long code, std::wstring message);
    CQvnComException(const CQvnComException& other);
    CQvnComException& operator=(const CQvnComException& other);
    ~CQvnComException() override;

    virtual CQvnComException* Clone() const;
    virtual const std::wstring& GetMessageA() const;
    virtual const std::wstring& GetMessageW() const;

    int GetErrorCode() const { return m_code; }
    // Null when the exception was made without an error.
    const CComError* GetCOMError() const { return m_error.get(); }
    const char* what() const noexcept override;

private:
    std::wstring m_message;
    int m_code;
    std::unique_ptr<CComError> m_error;
    std::string m_utf8;
};
