#include "luawin/services/SystemdBus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Sysbind {

namespace {

const char kSystemd[] = "org.freedesktop.systemd1";
const char kManagerPath[] = "/org/freedesktop/systemd1";
const char kManager[] = "org.freedesktop.systemd1.Manager";
const char kUnit[] = "org.freedesktop.systemd1.Unit";
const char kService[] = "org.freedesktop.systemd1.Service";
// A stuck manager fails the call instead of holding the script for sd-bus's
// own 25 seconds.
constexpr uint64_t kSystemdCallTimeoutUsec = 10 * 1000 * 1000;

// Owns what one call leaves behind.
class CCall {
public:
    ~CCall()
    {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    uint32_t Code(int r) const { return Win32CodeOfBusError(sd_bus_error_is_set(&error) ? error.name : nullptr, -r); }

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
};

// A string sd-bus made for us (freed with free()).
using CBusText = std::unique_ptr<char, decltype(&std::free)>;

// Owns a strv of sd-bus whole, so a throwing copy frees the rest too.
class CStrv {
public:
    explicit CStrv(char** strv) : m_strv(strv) {}
    ~CStrv()
    {
        for (char** s = m_strv; s && *s; ++s)
            std::free(*s);
        std::free(m_strv);
    }
    CStrv(const CStrv&) = delete;
    CStrv& operator=(const CStrv&) = delete;

private:
    char** m_strv;
};

uint32_t ReadStrings(sd_bus_message* m, std::vector<std::string>& out)
{
    char** strv = nullptr;
    const int r = sd_bus_message_read_strv(m, &strv);
    if (r < 0)
        return Win32CodeOfBusError(nullptr, -r);
    const CStrv owned(strv);
    for (char** s = strv; s && *s; ++s)
        out.emplace_back(*s);
    return 0;
}

// Calls a manager method that takes unit states (none: any) and name
// patterns; the reply, or the error, is left in `call`.
int CallByPatterns(sd_bus* bus, const char* method, const char* const* patterns, CCall& call)
{
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, kSystemd, kManagerPath, kManager, method);
    if (r >= 0)
        r = sd_bus_message_append_strv(m, nullptr);
    if (r >= 0)
        r = sd_bus_message_append_strv(m, const_cast<char**>(patterns));
    if (r >= 0)
        r = sd_bus_call(bus, m, 0, &call.error, &call.reply);
    sd_bus_message_unref(m);
    return r;
}

} // namespace

std::shared_ptr<CSystemdBus> CSystemdBus::Open(uint32_t& code)
{
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        code = Win32CodeOfBusError(nullptr, -r);
        return nullptr;
    }
    // The connection is owned from here on: a throwing allocation below
    // closes it once.
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> connection(bus, &sd_bus_flush_close_unref);
    sd_bus_set_method_call_timeout(bus, kSystemdCallTimeoutUsec);
    std::unique_ptr<CSystemdBus> owner(new CSystemdBus(bus));
    connection.release();
    std::shared_ptr<CSystemdBus> self(std::move(owner));
    // The bus may be up with no systemd on it: ask the manager itself.
    CCall call;
    r = sd_bus_call_method(bus, kSystemd, kManagerPath, "org.freedesktop.DBus.Peer", "Ping", &call.error,
                           &call.reply, "");
    if (r < 0) {
        code = call.Code(r);
        return nullptr;
    }
    code = 0;
    return self;
}

CSystemdBus::~CSystemdBus()
{
    sd_bus_flush_close_unref(m_bus);
}

uint32_t CSystemdBus::LoadService(const std::string& unit, std::string& path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    CCall call;
    int r = sd_bus_call_method(m_bus, kSystemd, kManagerPath, kManager, "LoadUnit", &call.error, &call.reply, "s",
                               unit.c_str());
    const char* object = nullptr;
    if (r >= 0)
        r = sd_bus_message_read(call.reply, "o", &object);
    if (r < 0)
        return call.Code(r);
    path = object;
    // LoadUnit answers every valid name; a unit without a file is "not-found".
    char* load = nullptr;
    CCall get;
    r = sd_bus_get_property_string(m_bus, kSystemd, path.c_str(), kUnit, "LoadState", &get.error, &load);
    if (r < 0)
        return get.Code(r);
    const bool missing = std::strcmp(load, "not-found") == 0;
    std::free(load);
    return missing ? ERROR_SERVICE_DOES_NOT_EXIST : 0;
}

uint32_t CSystemdBus::ReadString(const std::string& path, const char* iface, const char* name, std::string& out)
{
    CCall call;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(m_bus, kSystemd, path.c_str(), iface, name, &call.error, &value);
    if (r < 0)
        return call.Code(r);
    const CBusText owned(value, &std::free);
    out = value;
    return 0;
}

uint32_t CSystemdBus::ReadStatus(const std::string& path, CServiceStatus& status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::string active, result;
    uint32_t code = ReadString(path, kUnit, "ActiveState", active);
    if (code == 0)
        code = ReadString(path, kService, "Result", result);
    int canStop = 0;
    int32_t mainStatus = 0;
    if (code == 0) {
        CCall call;
        int r = sd_bus_get_property_trivial(m_bus, kSystemd, path.c_str(), kUnit, "CanStop", &call.error, 'b',
                                            &canStop);
        if (r >= 0)
            r = sd_bus_get_property_trivial(m_bus, kSystemd, path.c_str(), kService, "ExecMainStatus", &call.error,
                                            'i', &mainStatus);
        if (r < 0)
            code = call.Code(r);
    }
    if (code != 0)
        return code;
    status.state = ServiceStateOf(active);
    status.controlsAccepted = status.state == 4 && canStop ? SERVICE_ACCEPT_STOP : 0;
    // A service that failed with an exit status reports it as its own code.
    const bool failed = !result.empty() && result != "success";
    status.win32ExitCode = failed && mainStatus != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
    status.specificExitCode = failed ? static_cast<uint32_t>(mainStatus) : 0;
    return 0;
}

uint32_t CSystemdBus::ReadConfig(const std::string& path, CServiceConfig& config)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::string fileState, user;
    uint32_t code = ReadString(path, kUnit, "UnitFileState", fileState);
    if (code == 0)
        code = ReadString(path, kUnit, "Description", config.displayName);
    if (code == 0)
        code = ReadString(path, kService, "User", user);
    if (code != 0)
        return code;
    config.startType = StartTypeOf(fileState);
    config.startName = StartNameOf(user);

    CCall call;
    int r = sd_bus_get_property(m_bus, kSystemd, path.c_str(), kService, "ExecStart", &call.error, &call.reply,
                                "a(sasbttttuii)");
    if (r >= 0)
        r = sd_bus_message_enter_container(call.reply, 'a', "(sasbttttuii)");
    if (r < 0)
        return call.Code(r);
    config.binaryPath.clear();
    // Only the first line: the program that is the service.
    r = sd_bus_message_enter_container(call.reply, 'r', "sasbttttuii");
    if (r < 0)
        return call.Code(r);
    if (r > 0) {
        const char* program = nullptr;
        std::vector<std::string> argv;
        r = sd_bus_message_read(call.reply, "s", &program);
        if (r < 0)
            return call.Code(r);
        code = ReadStrings(call.reply, argv);
        if (code != 0)
            return code;
        config.binaryPath = CommandLineOf(program, argv);
    }
    return 0;
}

uint32_t CSystemdBus::StartUnit(const std::string& unit)
{
    std::lock_guard<std::mutex> guard(m_lock);
    CCall call;
    const int r = sd_bus_call_method(m_bus, kSystemd, kManagerPath, kManager, "StartUnit", &call.error, &call.reply,
                                     "ss", unit.c_str(), "replace");
    return r < 0 ? call.Code(r) : 0;
}

uint32_t CSystemdBus::ListServices(std::vector<CServiceEntry>& out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const char* patterns[] = {"*.service", nullptr};
    std::vector<CLoadedUnit> loaded;
    std::vector<std::string> files;
    {
        CCall call;
        int r = CallByPatterns(m_bus, "ListUnitsByPatterns", patterns, call);
        if (r >= 0)
            r = sd_bus_message_enter_container(call.reply, 'a', "(ssssssouso)");
        while (r >= 0) {
            const char *name, *description, *load, *active, *sub, *following, *path, *jobType, *jobPath;
            uint32_t jobId;
            r = sd_bus_message_read(call.reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                                    &following, &path, &jobId, &jobType, &jobPath);
            if (r <= 0)
                break;
            loaded.push_back(CLoadedUnit{name, description, load, active});
        }
        if (r < 0)
            return call.Code(r);
    }
    {
        CCall call;
        int r = CallByPatterns(m_bus, "ListUnitFilesByPatterns", patterns, call);
        if (r >= 0)
            r = sd_bus_message_enter_container(call.reply, 'a', "(ss)");
        while (r >= 0) {
            const char *path, *state;
            r = sd_bus_message_read(call.reply, "(ss)", &path, &state);
            if (r <= 0)
                break;
            files.emplace_back(path);
        }
        if (r < 0)
            return call.Code(r);
    }
    out = MergeServiceLists(loaded, files);
    return 0;
}

} // namespace Sysbind
