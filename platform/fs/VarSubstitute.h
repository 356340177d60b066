#pragma once
// The placeholders of paths from policies, settings and scripts: known
// folders, environment variables and the agent's program folder. One
// implementation: Kitbag's substituter and the Lua module's
// ExpandEnvCsidlDir both call it. Texts are UTF-8.
#include <string>

namespace Platform {

// "%APPDATA%" (the user's configuration folder), "%PROGRAM_FILES%" and
// "%ALL_USERS_APPDATA%" (machine-wide data) become their folders, without a
// trailing "/"; a folder that cannot be found leaves its placeholder.
void SubstituteFolderVars(std::string& text);

// "%NAME%" becomes the environment variable's value (undefined names stay
// as written, and their closing "%" may open the next), then
// "%APP_EXE_DIR%" the agent's program folder with a trailing "/". An empty
// text stays empty.
void SubstituteEnvVars(std::string& text);

// Only the first step of SubstituteEnvVars: each "%NAME%" in turn becomes
// the environment variable's value; unknown names and a lone "%" stay.
// referencedEmpty tells whether a variable it replaced was set but empty (a
// path built on it would silently lose a part).
std::string ExpandEnvReferences(const std::string& text, bool& referencedEmpty);

// The folder, ending with "/", of the loaded policy engine library
// (libRulewright.so), or of the program when that library is not loaded.
std::string AppExeDir();

} // namespace Platform
