#pragma once
// Making the input trees of the zip benchmarks: a scratch folder on disk
// removed at exit, files written whole, and agent-like log text.
#include "bench/support/BenchSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace QvBench {

// "<QV_BENCH_DIR or /var/tmp>/<name>.XXXXXX", made on first use and removed
// when the program exits; empty when it cannot be made.
inline const std::string& ScratchOnDisk(const char* name)
{
    static const std::string& base = *new std::string([name] {
        const char* where = std::getenv("QV_BENCH_DIR");
        return MakeScratchFolder(name, where && *where ? where : "/var/tmp");
    }());
    static const bool cleanup = std::atexit([] {
        std::error_code ec;
        if (!base.empty())
            std::filesystem::remove_all(base, ec);
    }) == 0;
    (void)cleanup;
    return base;
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
    }
}

constexpr const char* kLogLevels[] = {"DEBUG", "INFO ", "WARN ", "ERROR"};

// `size` bytes of log lines: `format(line, capacity, n, x)` writes the n-th
// line, x varying from line to line as a function of `seed`.
template <typename Format>
std::string LogLines(std::size_t size, unsigned seed, Format format)
{
    std::string text;
    text.reserve(size + 256);
    unsigned x = seed * 2654435761u + 1;
    char line[256];
    for (unsigned n = 0; text.size() < size; ++n) {
        x = x * 1103515245u + 12345u;
        format(line, sizeof line, n, x);
        text += line;
    }
    text.resize(size);
    return text;
}

} // namespace QvBench
