#pragma once
// Turns the calling thread's last system error into one logged line:
// "<context> failed with error <code>: <text>", the code and text being the
// Windows ones from the platform's errno table (access denied is 5), at
// INFO through the logger "CErrorHandling".
#include "transfers/HaulmasterApi.h"

#include <string>

HAULMASTER_API void ErrorHandling(const std::wstring& context);
// The same for an errno value already taken.
HAULMASTER_API void ErrorHandling(const std::wstring& context, int err);
