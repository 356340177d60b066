#pragma once
// The proxy user's Windows credentials that the installer or the
// configuration tool stored for the machine.
//
// HKLM "Software\Quorvane\Norvik", value "QvnAuthInfo": a sealed blob
// (platform/SealedBlob.h, entropy "Mudrakes") of UTF-16LE XML text
//   <WinAuthInfo><WinUserName/><WinPassword/><WinDomain/></WinAuthInfo>
#include "utilities/KitbagApi.h"

#include <string>

// False, with the outputs untouched, when the value is missing or empty or
// cannot be unsealed. Missing elements give empty strings; the domain is cut
// at its first "." (a DNS name becomes its first label).
KITBAG_API bool ReadStoredProxyCredentials(std::wstring& domain, std::wstring& user,
                                           std::wstring& password);
