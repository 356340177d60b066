#pragma once
// A VFS over "unix" for tests: fails the Nth write (1-based) from the time
// it is armed, and every write after it while armed, as a full disk would;
// on request it keeps a copy of every write that reaches the disk.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace VaultrowTest {

constexpr const char* kFaultVfs = "qvtest-fault";
constexpr const char* kCodecOverFault = "qvtest-codec-fault";

// Registers both VFS names (the codec stacked over the faulty one).
void RegisterFaultVfs();
// 0 disarms.
void FailNthWrite(int n);
int WritesSeen();

// Starts (clearing what was kept) or stops keeping writes.
void RecordWrites(bool on);
// The writes kept: file offset and bytes, in order.
std::vector<std::pair<long long, std::string>> RecordedWrites();

} // namespace VaultrowTest
