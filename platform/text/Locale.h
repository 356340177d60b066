#pragma once
// Locale names as Windows language identifiers (LCIDs): what sysbind reports
// for the system's languages and what the tray chooses its skin texts by.
#include <cstdint>
#include <functional>
#include <string_view>

namespace Platform {

// A locale name ("de_DE.UTF-8@euro", "C", "pt") as a Windows language
// identifier; 0 when it names no language this table knows. A country the
// table lacks gives its language's main one; "C" and "POSIX" are English.
uint32_t LocaleToLcid(std::string_view locale);

// The language of a user's messages from the environment, as the C library
// chooses it: the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty, else the C locale (1033); 0 for a locale the table does not know.
// `getenv` reads a variable (null when unset); the process's by default.
uint32_t UserLanguageId(const std::function<const char*(const char*)>& getenv = {});

} // namespace Platform
