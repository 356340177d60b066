#pragma once
// A stable 32-bit value that identifies this machine, in place of a volume
// serial number: folded from /etc/machine-id (under the machine root).
#include <cstdint>

namespace Platform {

// The four 32-bit words of the 128-bit machine id XOR-ed together; 0 when
// the file cannot be read or does not hold 32 hex digits.
uint32_t MachineSerial32();

} // namespace Platform
