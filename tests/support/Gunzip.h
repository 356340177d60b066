#pragma once
// The text of a gzip file, for tests that check archived logs; empty when
// the file cannot be opened.
#include <zlib.h>

#include <string>

namespace QvTest {

inline std::string Gunzip(const std::string& path)
{
    std::string out;
    gzFile gz = ::gzopen(path.c_str(), "rb");
    if (!gz)
        return out;
    char buf[4096];
    int n;
    while ((n = ::gzread(gz, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::gzclose(gz);
    return out;
}

} // namespace QvTest
