#pragma once
// The request context that every request to the management server
// carries, the variable map that fills its placeholders, and the
// user-profile entries that keep the user-related variables current.
#include <cstddef>
#include <ctime>
#include <map>
#include <string>

using HAULVariableMap = std::map<std::wstring, std::wstring>;

// The request types, each also the name its template is stored under.
extern const wchar_t kManifestFileCrcRequest[];
extern const wchar_t kDeviceAttributeRequest[];
extern const wchar_t kScriptResultRequest[];
extern const wchar_t kFileCheckCrcRequest[];
extern const wchar_t kFileUploadRequest[];

// The synchronisation defaults and the five templates, each added only
// when the map lacks it.
void BuildRequestContexts(HAULVariableMap& values);

// The UPDATE_PLC values, with the user-profile entries over them.
void GetHAULVariableMap(HAULVariableMap& vars);

// Fills the placeholders ("%Name%", or the name itself when it holds a
// "%") in one pass: inserted values are escaped as XML text and never
// searched again, so a value cannot add markup or placeholders. A
// placeholder without an entry stays. Always true.
bool SubstituteMapVariables(const HAULVariableMap& vars, std::wstring& text);

// The logged-on user and his domain into the user profile: true when a
// recorded user changed (UserID is then emptied); a first recording is
// no change. The overload takes the values the system gave.
bool UpdateUserData();
bool UpdateUserData(const std::wstring& user, const std::wstring& domain);
// The last authenticated user of the Zentro client; true (UserID emptied)
// when it changed.
bool UpdateZentroUserData();
// ProxyURL and DISABLE_PROXY of UPDATE_PLC into the user profile; true when
// either changed.
bool UpdateProxySettings();
// The server's variables into the user profile, one save per name; names
// other than [A-Za-z0-9_]+ are refused (they could form placeholders).
void StoreServerVariables(const HAULVariableMap& serverVars);
// Whether the server may set a variable of that name.
bool IsServerVariableName(const std::wstring& name);

// One line per entry, "name,value", secret values masked: what the DEBUG
// dumps of a variable map show.
std::wstring DescribeVariableMap(const HAULVariableMap& vars);

// The local zone's offset from UTC as "+hhmm"/"-hhmm" ("+0000" for UTC,
// "-0030" half an hour west). 1 with the text written, 0 for a null or
// too small buffer (it needs 6 bytes) or an unreadable local time.
int GetTimeZoneText(char* buffer, std::size_t size);
int GetTimeZoneText(char* buffer, std::size_t size, std::time_t at);
// The same text for an offset in seconds east of UTC.
std::string TimeZoneText(long offsetSeconds);
