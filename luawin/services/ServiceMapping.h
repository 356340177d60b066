#pragma once
// How systemd's view of a service reads as the Windows service manager's:
// names, states, start types, command lines and error codes. Pure text
// work, kept apart from the bus so each rule is testable on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Sysbind {

constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 16;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;

// The unit of a script's service name: "<name>.service" ("x.service" stays
// as it is). False for names systemd would refuse or that name no single
// service: empty, too long, characters outside a unit name's, templates.
bool ServiceUnitName(const std::string& name, std::string& unit);
// The script's name of a unit: without ".service".
std::string ServiceNameOfUnit(const std::string& unit);
// A unit name that GetServiceList lists: a service, not a template.
bool IsListedServiceUnit(const std::string& unit);

// ActiveState: active/reloading 4 (running), activating 2, deactivating 3,
// anything else 1 (stopped).
uint32_t ServiceStateOf(const std::string& activeState);
// UnitFileState: enabled 2 (automatic), static/indirect 3 (on demand),
// anything else 4 (disabled).
uint32_t StartTypeOf(const std::string& unitFileState);
// "" (systemd's default) is root.
std::string StartNameOf(const std::string& user);
// The command of one ExecStart line: the program, then its arguments from
// the second on; words holding blanks or quotes are quoted.
std::string CommandLineOf(const std::string& program, const std::vector<std::string>& argv);

// The Win32 code of a failed bus call: the D-Bus error name when there is
// one, else the errno (a refused or lost connection is 1722, the manager
// unavailable; others through the platform's table).
uint32_t Win32CodeOfBusError(const char* errorName, int err);

// At most `max` bytes of UTF-8 text, never cutting a character in two.
std::string CutUtf8(const std::string& text, std::size_t max);
// The length CutUtf8 keeps, for copying into a fixed field without a text.
std::size_t CutUtf8Length(const std::string& text, std::size_t max);

// One row of GetServiceList.
struct CServiceEntry {
    std::string name;    // the script's name (unit without ".service")
    std::string display; // Description, or the name when there is none
    uint32_t state = 1;
};
// The loaded services (name, description, load state, active state) and
// the installed unit files (path), merged: loaded ones first by name, then
// the files of services not loaded; no templates, no units systemd could
// not find; sorted by name.
struct CLoadedUnit {
    std::string name, description, loadState, activeState;
};
std::vector<CServiceEntry> MergeServiceLists(const std::vector<CLoadedUnit>& loaded,
                                             const std::vector<std::string>& unitFiles);

} // namespace Sysbind
