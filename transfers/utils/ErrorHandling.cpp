#include "transfers/ErrorHandling.h"

#include "logging/Logger.h"
#include "platform/text/TextUtil.h"
#include "platform/text/WinError.h"

#include <cerrno>

namespace {
// One logger for the file (a logger follows every new configuration),
// never destroyed: a transfer may still log while the process exits.
CLogger& ErrorLog()
{
    static CLogger* logger = new CLogger("CErrorHandling");
    return *logger;
}
} // namespace

void ErrorHandling(const std::wstring& context)
{
    ErrorHandling(context, errno);
}

void ErrorHandling(const std::wstring& context, int err)
{
    const uint32_t code = Platform::ErrnoToWin32(err);
    CLogger& log = ErrorLog();
    QVN_LOG(log, INFO, context << L" failed with error " << code << L": " << Platform::Trim(Platform::Win32ErrorText(code)));
}
