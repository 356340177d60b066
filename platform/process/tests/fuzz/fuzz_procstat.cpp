// The /proc/<pid>/stat parser on any bytes: it never reads outside them,
// and a line the kernel could write, with the input's first 15 bytes as the
// command name (blanks, "(" and ")" included), parses back to that name and
// its start time.
#include "platform/process/ProcScanner.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Raw: a copy of exactly the input, so a read past it is caught.
    std::vector<char> raw(data, data + size);
    Platform::ProcStat stat;
    if (Platform::ParseProcStat(raw.data(), raw.size(), stat) && stat.comm.size() >= raw.size())
        std::abort();

    std::string comm;
    for (size_t i = 0; i < size && comm.size() < 15; ++i) {
        if (data[i] != 0 && data[i] != '\n')
            comm += static_cast<char>(data[i]);
    }
    const unsigned long long start = size * 7919ull + 3;
    const std::string line = "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " +
                             std::to_string(start) + " 1000 10 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3\n";
    Platform::ProcStat parsed;
    if (!Platform::ParseProcStat(line.data(), line.size(), parsed) || parsed.comm != comm ||
        parsed.startTime != start || parsed.state != 'S') {
        std::fprintf(stderr, "fuzz_procstat: \"%s\" parsed wrongly\n", comm.c_str());
        std::abort();
    }
    return 0;
}
