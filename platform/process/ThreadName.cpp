/*
 * Cuts a wide name to a UTF-8 form short enough for the kernel and gives it to the calling thread.
 */
#include "platform/process/ThreadName.h"

#include "platform/text/Utf.h"

#include <pthread.h>

namespace Platform {

namespace {

// The kernel's limit of 16 less the ending null; pthread_setname_np fails with ERANGE beyond it.
constexpr std::size_t kKernelNameMax = 15;

} // namespace

std::string KernelThreadName(const std::wstring& name)
{
    std::string utf8 = WideToUtf8(name);
    if (utf8.size() <= kKernelNameMax)
        return utf8;
    utf8.resize(Utf8CutAt(utf8, kKernelNameMax));
    return utf8;
}

bool SetCurrentThreadName(const std::wstring& name)
{
    const std::string kernelName = KernelThreadName(name);
    if (kernelName.empty())
        return true;
    return pthread_setname_np(pthread_self(), kernelName.c_str()) == 0;
}

} // namespace Platform
