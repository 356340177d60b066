#include "transfers/requests/ActionType.h"

#include "platform/text/TextUtil.h"

int ActionTypeFromName(const std::wstring& name)
{
    static const wchar_t* const kNames[] = {L"exe", L"shell", L"unzip", L"encrypt_decrypt"};
    const std::wstring lower = Platform::AsciiLower(name);
    for (int i = 0; i < 4; ++i)
        if (lower == kNames[i])
            return i + 1;
    return name.empty() ? 0 : 99;
}
