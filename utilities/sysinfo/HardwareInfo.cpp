/*
 * Reads the board and BIOS serial numbers through DMI queries, derives one hardware id from them,
 * and measures this process's I/O counts. The three getters put either the value or the error text
 * into the same result string, so the returned bool decides how it must be read. Each getter runs
 * its query again through ReadSerial, which leaves the raw serial in a member. GetHardwareId then
 * filters both serials and joins them, with the machine serial as the last resort. GetProcIO takes
 * a snapshot of the counters, and FormatIO turns two snapshots into one line of text.
 */
#include "utilities/HardwareInfo.h"

#include "logging/Logger.h"
#include "platform/crypto/MachineId.h"
#include "platform/fs/Paths.h"
#include "utilities/DmiQuery.h"

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <string>

namespace UTILS {
namespace {

CLogger s_hardwareInfoLogger("CHardwareInfoImpl");

const wchar_t* const kIdChars = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Letters and digits only, then no '0' at either end.
std::wstring FilterSerial(const std::wstring& serial)
{
    // One asterisk anywhere discards the whole serial, so the caller sees it as absent.
    if (serial.find(L'*') != std::wstring::npos)
        return std::wstring();
    std::wstring s;
    // wcschr also finds the terminating NUL of kIdChars, so a NUL inside the serial would pass
    // without the second test.
    for (wchar_t c : serial)
        if (std::wcschr(kIdChars, c) && c != 0)
            s += c;
    // Zeros are trimmed after the other characters are gone, so "00-12A0" becomes "0012A0", then
    // "0012A", then "12A". A serial of zeros alone has no last non-zero character and ends up
    // empty.
    const std::size_t last = s.find_last_not_of(L'0');
    s.erase(last == std::wstring::npos ? 0 : last + 1);
    s.erase(0, s.find_first_not_of(L'0') == std::wstring::npos ? s.size() : s.find_first_not_of(L'0'));
    return s;
}

class CHardwareInfoImpl : public IHardwareInfo {
public:
    CHardwareInfoImpl() = default;
    CHardwareInfoImpl(const CHardwareInfoImpl&) = default;
    CHardwareInfoImpl& operator=(const CHardwareInfoImpl&) = default;
    ~CHardwareInfoImpl() = default;

    bool GetBoardSerialNumber(std::wstring& result) override
    {
        QVN_TRACER(s_hardwareInfoLogger, "GetBoardSerialNumber");
        CStringW error;
        if (!GetBoardData(error)) {
            result = error;
            return false;
        }
        result = m_boardSerial;
        return true;
    }

    bool GetBIOSSerialNumber(std::wstring& result) override
    {
        QVN_TRACER(s_hardwareInfoLogger, "GetBIOSSerialNumber");
        CStringW error;
        if (!GetBiosData(error)) {
            result = error;
            return false;
        }
        result = m_biosSerial;
        return true;
    }

    bool GetHardwareId(std::wstring& result) override;
    void GetProcIO(_IO_COUNTS& counts) override;
    void FormatIO(QVN::basic_stringex<wchar_t>& label, _IO_COUNTS& before, _IO_COUNTS& after,
                  QVN::basic_stringex<wchar_t>& result) override;

protected:
    // Refreshes m_boardSerial. On false, error holds the text to show and the member keeps its
    // earlier value.
    bool GetBoardData(CStringW& error)
    {
        QVN_TRACER(s_hardwareInfoLogger, "GetBoardData");
        return ReadSerial(L"Select SerialNumber from win32_BaseBoard", m_boardSerial, error,
                          L"Unknown error getting board serial number.", L"CHardwareInfoImpl::GetBoardData");
    }

    bool GetBiosData(CStringW& error)
    {
        QVN_TRACER(s_hardwareInfoLogger, "GetBiosData");
        return ReadSerial(L"Select SerialNumber from win32_BIOS", m_biosSerial, error,
                          L"Unknown error getting BIOS data.", L"CHardwareInfoImpl::GetBiosData");
    }

private:
    // Runs one query and stores the SerialNumber it finds in member. Every exception ends here and
    // becomes a log record, an error text naming the method, and false, so none reaches the
    // interface methods.
    static bool ReadSerial(const wchar_t* query, std::wstring& member, CStringW& error, const wchar_t* record,
                           const wchar_t* method)
    {
        try {
            CDmiQuery dmi;
            dmi.InitializeServices(L"root\\cimv2");
            std::wstring value;
            // With several rows the last one wins; with no row the value stays empty and the call
            // still succeeds.
            for (const CDmiObject& o : dmi.RunQuery(query))
                value = CDmiQuery::GetPropertySingleString(o, L"SerialNumber");
            // Assigned after the query has finished, so an exception part way leaves the member
            // untouched.
            member = value;
            return true;
        } catch (...) {
            QVN_LOG(s_hardwareInfoLogger, ERROR, record);
            error.Format(L"Error:%s. METHOD:%s", L"Unknown Error", method);
            return false;
        }
    }

    std::wstring m_boardSerial;
    std::wstring m_biosSerial;
};

// Builds the id as filtered board serial plus filtered BIOS serial, so "12A" and "B7" give
// "12AB7". A failed query ends the call with false, whereas an empty serial merely moves on to the
// next source.
bool CHardwareInfoImpl::GetHardwareId(std::wstring& result)
{
    QVN_TRACER(s_hardwareInfoLogger, "GetHardwareId");
    CStringW error;
    if (!GetBoardData(error)) {
        result = error;
        return false;
    }
    const std::wstring board = FilterSerial(m_boardSerial);
    if (!GetBiosData(error)) {
        QVN_LOG(s_hardwareInfoLogger, ERROR, L"Error getting BIOS Data.");
        result = error;
        return false;
    }
    const std::wstring bios = FilterSerial(m_biosSerial);
    std::wstring id;
    if (!board.empty()) {
        id = board + bios;
    } else if (!bios.empty()) {
        QVN_LOG(s_hardwareInfoLogger, DEBUG, L"Using BIOS id instead of motherboard id.");
        id = bios;
    } else {
        QVN_LOG(s_hardwareInfoLogger, DEBUG, L"BIOS id and motherboard id not found, using volume id.");
        // Reached when both queries worked but neither serial had anything usable left after
        // filtering.
        id = std::to_wstring(Platform::MachineSerial32());
    }
    result = id;
    QVN_LOG(s_hardwareInfoLogger, DEBUG, L"Hardwareid=" << id);
    return true;
}

void CHardwareInfoImpl::GetProcIO(_IO_COUNTS& counts)
{
    // Clears the two Other fields too, which nothing below fills.
    counts = _IO_COUNTS{0, 0, 0, 0, 0, 0};
    // Needs the kernel's task I/O accounting; without it all stay 0.
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    // Each line is a name with its colon, then a number. Names not listed here are read and
    // dropped.
    while (in >> key >> value) {
        if (key == "syscr:")
            counts.ReadOperationCount = value;
        else if (key == "syscw:")
            counts.WriteOperationCount = value;
        else if (key == "rchar:")
            counts.ReadTransferCount = value;
        else if (key == "wchar:")
            counts.WriteTransferCount = value;
    }
}

void CHardwareInfoImpl::FormatIO(QVN::basic_stringex<wchar_t>& label, _IO_COUNTS& before, _IO_COUNTS& after,
                                 QVN::basic_stringex<wchar_t>& result)
{
    // The unsigned difference wraps and the cast brings the sign back: 5 minus 8 prints as -3.
    auto diff = [](uint64_t a, uint64_t b) { return static_cast<long long>(a - b); };
    // Six differences come first, then the three transfer totals of the later snapshot; the order
    // of arguments must match the format.
    result.Format(L"[%s] I/O, %lld, %lld, %lld, %lld, %lld, %lld, %lld, %lld, %lld", label.c_str(),
                  diff(after.ReadOperationCount, before.ReadOperationCount),
                  diff(after.WriteOperationCount, before.WriteOperationCount),
                  diff(after.OtherOperationCount, before.OtherOperationCount),
                  diff(after.ReadTransferCount, before.ReadTransferCount),
                  diff(after.WriteTransferCount, before.WriteTransferCount),
                  diff(after.OtherTransferCount, before.OtherTransferCount),
                  static_cast<long long>(after.ReadTransferCount), static_cast<long long>(after.WriteTransferCount),
                  static_cast<long long>(after.OtherTransferCount));
}

} // namespace

boost::shared_ptr<IHardwareInfo> IHardwareInfo::Create()
{
    return boost::shared_ptr<IHardwareInfo>(new CHardwareInfoImpl());
}

} // namespace UTILS
