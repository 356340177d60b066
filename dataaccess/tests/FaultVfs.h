#pragma once
// A VFS over "unix" for tests: fails the Nth write (1-based) from the time
// it is armed, and every write after it while armed, as a full disk would.
#include <atomic>

namespace VaultrowTest {

constexpr const char* kFaultVfs = "qvtest-fault";
constexpr const char* kCodecOverFault = "qvtest-codec-fault";

// Registers both VFS names (the codec stacked over the faulty one).
void RegisterFaultVfs();
// 0 disarms.
void FailNthWrite(int n);
int WritesSeen();

} // namespace VaultrowTest
