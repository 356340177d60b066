#pragma once
// SHA-1 of buffers and files, over OpenSSL's EVP.
#include "utilities/KitbagApi.h"

#include <cstddef>
#include <string>

class KITBAG_API CSHA1 {
public:
    enum REPORT_TYPE { REPORT_HEX = 0, REPORT_DIGIT = 1 };
    static constexpr std::size_t kDigestSize = 20;
    // Large enough for every report type, NUL included.
    static constexpr std::size_t kReportSize = 100;

    CSHA1();
    ~CSHA1();
    CSHA1(const CSHA1&) = delete;
    CSHA1& operator=(const CSHA1&) = delete;

    // Starts a new digest (the constructor does it too).
    void Reset();
    void Update(const unsigned char* data, std::size_t length);
    void Update(const void* data, std::size_t length)
    {
        Update(static_cast<const unsigned char*>(data), length);
    }
    // Adds a whole file, read in blocks of 8000 bytes; false when it cannot
    // be opened or read. `path` is UTF-8.
    bool HashFile(const char* path);
    // Ends the digest; later calls before Reset change nothing.
    void Final();

    // REPORT_HEX: 40 lower-case hex digits; REPORT_DIGIT: the 20 bytes in
    // decimal separated by blanks; any other type: "Error: Unknown report type!".
    // `report` must hold kReportSize characters.
    void ReportHash(char* report, unsigned char type = REPORT_HEX) const;
    // The same into a buffer of `size` characters (always NUL-terminated when
    // size > 0); false when the text did not fit.
    bool ReportHash(char* report, std::size_t size, unsigned char type) const;
    std::string ReportHashString(unsigned char type = REPORT_HEX) const;

    // Copies the 20 digest bytes (zero before Final); false for a null target.
    bool GetHash(unsigned char* dest) const;

private:
    struct Impl;
    Impl* m_impl;
};
