#pragma once
// Helpers shared inside the logging library; nothing here is exported.
#include <string>

namespace ScribblerInternal {

// The library's one sink for its own error texts. It discards them: the
// logging library never reports its own errors and carries on with defaults.
void ReportLogError(const std::wstring& text);

} // namespace ScribblerInternal
