#pragma once
// The one exception of the SQLite layer: SQLite's result code (or 1000 for
// misuse the layer detects itself) and the text "NAME[code]: detail".
// It stays inside the library.
#include <string>

constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception {
public:
    CppSQLite3Exception(int code, const char* detail);
    CppSQLite3Exception(const CppSQLite3Exception&) = default;
    CppSQLite3Exception& operator=(const CppSQLite3Exception&) = default;
    virtual ~CppSQLite3Exception();

    int ErrorCode() const { return m_code; }
    const char* ErrorMessage() const { return m_message.c_str(); }
    const wchar_t* ErrorMessageW() const { return m_wideMessage.c_str(); }

    // "SQLITE_CONSTRAINT" for 19, "CPPSQLITE_ERROR" for 1000, ...
    static const char* ErrorCodeAsString(int code);

private:
    int m_code;
    std::string m_message;
    std::wstring m_wideMessage;
};
