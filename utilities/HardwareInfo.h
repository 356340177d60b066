#pragma once
// A stable identifier of this computer, built from the serial numbers of the
// baseboard and the BIOS (the firmware's DMI tables), with a value derived
// from /etc/machine-id as the last resort; plus the I/O counters of the
// current process.
#include "logging/StringEx.h"
#include "utilities/KitbagApi.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

// I/O counters of a process: operations, then bytes.
struct _IO_COUNTS {
    uint64_t ReadOperationCount;
    uint64_t WriteOperationCount;
    uint64_t OtherOperationCount;
    uint64_t ReadTransferCount;
    uint64_t WriteTransferCount;
    uint64_t OtherTransferCount;
};

namespace UTILS {

class KITBAG_API IHardwareInfo {
public:
    static boost::shared_ptr<IHardwareInfo> Create();

    // The serial as the firmware gives it (vendor fill-in texts read as
    // empty) and true; on failure the error text and false.
    virtual bool GetBoardSerialNumber(std::wstring& result) = 0;
    virtual bool GetBIOSSerialNumber(std::wstring& result) = 0;
    // Board serial + BIOS serial, filtered to letters and digits; the
    // machine value in decimal when both are empty. False with the error
    // text when a serial cannot be read.
    virtual bool GetHardwareId(std::wstring& result) = 0;
    // Reads (system calls and bytes) and writes of this process; other
    // operations are not counted here and read 0.
    virtual void GetProcIO(_IO_COUNTS& counts) = 0;
    // "[label] I/O, " then the six differences after - before and the three
    // byte counts of `after`.
    virtual void FormatIO(QVN::basic_stringex<wchar_t>& label, _IO_COUNTS& before, _IO_COUNTS& after,
                          QVN::basic_stringex<wchar_t>& result) = 0;

protected:
    ~IHardwareInfo() = default;
};

} // namespace UTILS
