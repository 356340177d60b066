#include "transfers/ErrorHandling.h"

#include "logging/Logger.h"
#include "platform/text/TextUtil.h"
#include "platform/text/WinError.h"

#include <cerrno>

namespace {
// A logger per call: a logger keeps the configuration it first resolved.
CLogger Log()
{
    return CLogger("CErrorHandling");
}
} // namespace

void ErrorHandling(const std::wstring& context)
{
    ErrorHandling(context, errno);
}

void ErrorHandling(const std::wstring& context, int err)
{
    const uint32_t code = Platform::ErrnoToWin32(err);
    CLogger log = Log();
    QVN_LOG(log, INFO, context << L" failed with error " << code << L": " << Platform::Trim(Platform::Win32ErrorText(code)));
}
