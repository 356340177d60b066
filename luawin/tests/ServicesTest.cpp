// Services: the mapping rules as tables, then the functions over a private
// dbus-daemon on which a small stand-in for systemd's manager serves the
// calls and properties the module reads; last, a check against the
// machine's own systemd where there is one.
#include "luawin/services/ServiceMapping.h"
#include "luawin/tests/LuaHarness.h"
#include "tests/support/BusService.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace SysbindTest;
using namespace Sysbind;

namespace {

// E appends GetLastError to a call's results. Lua evaluates the wrapped call before E's body runs,
// so the error read is the one that call left. select('#') and the explicit range in unpack keep
// nil results in place: a refused StartService comes out as "false,5", and a failed query as
// "nil,nil,nil,1060,1060".
const char* const kServicesPrelude = "require 'sysbind' S = sysbind function E(...) local n = select('#', ...) local t = {...} "
                             "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end ";

TEST(SysbindServiceMapping, StatesStartTypesAndNames)
{
    // The numbers are the Win32 service states: 1 stopped, 2 start pending, 3 stop pending, 4
    // running. A reload counts as running, and states with no counterpart, the empty one included,
    // fall back to stopped.
    const std::pair<const char*, uint32_t> states[] = {{"active", 4},     {"reloading", 4},  {"activating", 2},
                                                       {"deactivating", 3}, {"inactive", 1}, {"failed", 1},
                                                       {"maintenance", 1}, {"", 1}};
    for (const auto& s : states)
        EXPECT_EQ(ServiceStateOf(s.first), s.second) << s.first;
    // Win32 start types: 2 automatic, 3 on demand, 4 disabled. Static and indirect units can still
    // be started by hand or by others, so they map to 3; anything else that is not "enabled" maps
    // to 4.
    const std::pair<const char*, uint32_t> starts[] = {{"enabled", 2}, {"static", 3},  {"indirect", 3}, {"disabled", 4},
                                                       {"masked", 4},  {"generated", 4}, {"", 4}};
    for (const auto& s : starts)
        EXPECT_EQ(StartTypeOf(s.first), s.second) << s.first;

    // The unit column matters for valid names alone, since the loop below does not compare it for
    // refused ones. Templates without an instance ("getty@"), instances without a template ("@x"),
    // a second '@', a slash, a space and non-ASCII letters are refused. ".." passes because the
    // suffix turns it into "...service".
    const struct {
        const char* name;
        bool valid;
        const char* unit;
    } names[] = {
        {"ssh", true, "ssh.service"},
        {"ssh.service", true, "ssh.service"},
        {"getty@tty1", true, "getty@tty1.service"},
        {"systemd-fsck-root", true, "systemd-fsck-root.service"},
        {"dev-disk-by\\x2duuid", true, "dev-disk-by\\x2duuid.service"},
        {"", false, ""},
        {".service", false, ""},
        {"getty@", false, ""},
        {"@x", false, ""},
        {"a@b@c", false, ""},
        {"a/b", false, ""},
        {"a b", false, ""},
        {"ünï", false, ""},
        {"..", true, "...service"},
    };
    for (const auto& n : names) {
        std::string unit;
        EXPECT_EQ(ServiceUnitName(n.name, unit), n.valid) << n.name;
        if (n.valid) {
            EXPECT_EQ(unit, n.unit);
        }
    }
    std::string unit;
    // The limit applies to the full unit name: 247 characters plus the 8 of ".service" make
    // exactly 255, and one more makes 256.
    EXPECT_TRUE(ServiceUnitName(std::string(247, 'a'), unit));
    EXPECT_FALSE(ServiceUnitName(std::string(248, 'a'), unit)) << "longer than systemd's 255";

    EXPECT_EQ(StartNameOf(""), "root");
    EXPECT_EQ(StartNameOf("www-data"), "www-data");
    // The program path takes the place of argv[0], and the remaining arguments follow. Variables
    // such as $SSHD_OPTS are left unexpanded.
    EXPECT_EQ(CommandLineOf("/usr/sbin/sshd", {"/usr/sbin/sshd", "-D", "$SSHD_OPTS"}), "/usr/sbin/sshd -D $SSHD_OPTS");
    // argv[0] is "run" here, yet the full path is what appears. A part is quoted when it holds a
    // space or is empty; without the quotes the last, empty argument would vanish from the line.
    EXPECT_EQ(CommandLineOf("/opt/my app/run", {"run", "a b", ""}), "\"/opt/my app/run\" \"a b\" \"\"");
    EXPECT_EQ(CommandLineOf("", {}), "");

    // A known bus error name decides before errno does: ENOENT with NoSuchUnit gives 1060, while
    // ENOENT without a name gives 2 further down.
    EXPECT_EQ(Win32CodeOfBusError("org.freedesktop.systemd1.NoSuchUnit", ENOENT), 1060u);
    EXPECT_EQ(Win32CodeOfBusError("org.freedesktop.DBus.Error.AccessDenied", EACCES), 5u);
    EXPECT_EQ(Win32CodeOfBusError("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", EACCES), 5u);
    EXPECT_EQ(Win32CodeOfBusError("org.freedesktop.DBus.Error.ServiceUnknown", EHOSTUNREACH), 1722u);
    // With no error name, as when the connection itself fails, the code comes from errno alone.
    EXPECT_EQ(Win32CodeOfBusError(nullptr, ETIMEDOUT), 1053u);
    EXPECT_EQ(Win32CodeOfBusError(nullptr, ENOENT), 2u);
    EXPECT_EQ(Win32CodeOfBusError(nullptr, ECONNREFUSED), 1722u);

    EXPECT_EQ(CutUtf8("abc", 3), "abc");
    // The limit counts bytes. Three bytes would end between the two bytes of the last character,
    // so the cut moves back to 2 bytes.
    EXPECT_EQ(CutUtf8("ab\xc3\xa9", 3), "ab") << "never half a character";
    // One byte plus a three-byte character fill the limit of 4 exactly, so nothing of that
    // character is lost. The literal is split because 'b' is a hex digit and would otherwise be
    // read as part of the escape before it.
    EXPECT_EQ(CutUtf8("a\xe2\x82\xac" "b", 4), "a\xe2\x82\xac");
}

TEST(SysbindServiceMapping, ListsMergeLoadedAndInstalledServices)
{
    // Each row exercises one rule: ssh is also in the file list and must appear once, with its
    // loaded description; the not-found unit and the mount must drop out; cron has no description
    // and must show its name instead.
    const std::vector<CLoadedUnit> loaded = {
        {"ssh.service", "OpenBSD Secure Shell server", "loaded", "active"},
        {"getty@tty1.service", "Getty on tty1", "loaded", "active"},
        {"gone.service", "gone.service", "not-found", "inactive"},
        {"boot.mount", "/boot", "loaded", "active"},
        {"cron.service", "", "loaded", "activating"},
    };
    // apache2 is known only as a file, so it is listed as stopped (state 1) under its own name.
    // The template getty@.service and the socket are left out, though the loaded instance
    // getty@tty1 stays.
    const std::vector<std::string> files = {"/lib/systemd/system/ssh.service", "/lib/systemd/system/getty@.service",
                                            "/etc/systemd/system/apache2.service", "/lib/systemd/system/x.socket"};
    const std::vector<CServiceEntry> list = MergeServiceLists(loaded, files);
    std::vector<std::string> rows;
    for (const CServiceEntry& e : list)
        rows.push_back(e.name + "|" + e.display + "|" + std::to_string(e.state));
    // The result is sorted by name, whatever the order of the two inputs.
    EXPECT_EQ(rows, (std::vector<std::string>{"apache2|apache2|1", "cron|cron|2", "getty@tty1|Getty on tty1|4",
                                              "ssh|OpenBSD Secure Shell server|4"}));
}

// One unit of the stand-in manager.
struct FakeUnit {
    // The defaults describe a unit that is installed, stopped and disabled, so AddUnits and
    // Publish set just what differs. LoadUnit overrides loadState for names it has to invent.
    std::string name, description, loadState = "loaded", activeState = "inactive", fileState = "disabled";
    // An empty user is how systemd reports a service running as root. An empty program makes
    // ExecStart answer with an empty array.
    std::string user, program, result = "success";
    std::vector<std::string> argv;
    int mainStatus = 0;
    bool canStop = true;
    // The D-Bus object path, filled in by Publish. LoadUnit and ListUnits hand it to clients, so a
    // unit must be published before either can return it.
    std::string path;
};

// A private bus and a stand-in for org.freedesktop.systemd1 on it. The
// module finds it through DBUS_SYSTEM_BUS_ADDRESS, set before the serving
// thread starts and restored after it ends.
class FakeSystemd {
public:
    // With serve false there is a working bus on which nobody owns systemd's name, which is a
    // different failure from having no bus at all.
    FakeSystemd(const std::string& folder, bool serve) : m_service(folder, "system_bus", true)
    {
        if (!m_service.Up() || !serve)
            return;
        // The units are filled in before Serve, while no other thread can be looking at m_units.
        AddUnits();
        m_service.Serve([this](sd_bus* bus) { return Publish(bus); });
    }
    // Stopping here ends the serving thread while m_units, m_calls and m_mutex still exist.
    // Members are destroyed in reverse order, so m_service's own destructor would come after
    // theirs, too late for handlers still running.
    ~FakeSystemd() { m_service.Stop(); }
    bool BusUp() const { return m_service.Up(); }
    bool Ready() { return m_service.Ready(); }
    std::string Address() const { return m_service.Address(); }
    // Returns a copy taken under the lock, because the serving thread may still be appending while
    // the test walks the list.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    // Each unit stands for one case: ssh runs and is enabled, web is stopped with a path and a
    // description that need care with spaces and quotes, broken has failed with exit status 3, and
    // slow is still starting, is masked and has no program.
    void AddUnits()
    {
        FakeUnit ssh;
        ssh.name = "ssh.service";
        ssh.description = "OpenBSD Secure Shell server";
        ssh.activeState = "active";
        ssh.fileState = "enabled";
        ssh.program = "/usr/sbin/sshd";
        ssh.argv = {"/usr/sbin/sshd", "-D", "$SSHD_OPTS"};
        FakeUnit web;
        web.name = "web.service";
        web.description = "Web \"front\" end";
        web.fileState = "static";
        web.user = "www-data";
        web.program = "/opt/web app/bin/web";
        web.argv = {"web", "--port", "8080"};
        FakeUnit broken;
        broken.name = "broken.service";
        broken.description = "Fails at start";
        broken.activeState = "failed";
        broken.result = "exit-code";
        broken.mainStatus = 3;
        broken.fileState = "indirect";
        broken.program = "/bin/false";
        broken.argv = {"/bin/false"};
        FakeUnit starting;
        starting.name = "slow.service";
        starting.description = "Slow to start";
        starting.activeState = "activating";
        starting.fileState = "masked";
        // sd-bus keeps the address of each unit as the userdata of its objects, so a unit lives in
        // its own allocation and stays in the map for as long as the bus is served.
        for (FakeUnit* u : {&ssh, &web, &broken, &starting})
            m_units[u->name] = std::make_unique<FakeUnit>(*u);
    }

    static FakeSystemd* Self(void* userdata) { return static_cast<FakeSystemd*>(userdata); }
    static FakeUnit* UnitOf(void* userdata) { return static_cast<FakeUnit*>(userdata); }

    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    // Registers a unit's object (on the serving thread); its path.
    int Publish(FakeUnit& u)
    {
        // sd-bus keeps a pointer to the table instead of copying it, hence the static storage. A
        // string property passes the offset of its field; CanStop passes 0 and so receives the
        // whole FakeUnit.
        static const sd_bus_vtable unit[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Description", "s", UnitString, offsetof(FakeUnit, description), 0),
            SD_BUS_PROPERTY("LoadState", "s", UnitString, offsetof(FakeUnit, loadState), 0),
            SD_BUS_PROPERTY("ActiveState", "s", UnitString, offsetof(FakeUnit, activeState), 0),
            SD_BUS_PROPERTY("UnitFileState", "s", UnitString, offsetof(FakeUnit, fileState), 0),
            SD_BUS_PROPERTY("CanStop", "b", CanStop, 0, 0),
            SD_BUS_VTABLE_END,
        };
        static const sd_bus_vtable service[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("User", "s", UnitString, offsetof(FakeUnit, user), 0),
            SD_BUS_PROPERTY("Result", "s", UnitString, offsetof(FakeUnit, result), 0),
            SD_BUS_PROPERTY("ExecMainStatus", "i", MainStatus, 0, 0),
            SD_BUS_PROPERTY("ExecStart", "a(sasbttttuii)", ExecStart, 0, 0),
            SD_BUS_VTABLE_END,
        };
        char* path = nullptr;
        // Encoding escapes characters that object paths do not allow: the '.' of "ssh.service"
        // becomes "_2e". The result is allocated with malloc, so it is copied into the unit and
        // freed at once.
        int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", u.name.c_str(), &path);
        if (r < 0)
            return r;
        u.path = path;
        std::free(path);
        // The null slot ties the registration to the life of the bus connection, so there is
        // nothing to release here. Both interfaces sit on the same path and share the same unit,
        // as they do on a real service object.
        r = sd_bus_add_object_vtable(m_bus, nullptr, u.path.c_str(), "org.freedesktop.systemd1.Unit", unit, &u);
        if (r >= 0)
            r = sd_bus_add_object_vtable(m_bus, nullptr, u.path.c_str(), "org.freedesktop.systemd1.Service", service,
                                         &u);
        return r;
    }

    // Property getters: the offset of the field is the vtable's userdata
    // offset, so sd-bus hands each getter the field itself.
    static int UnitString(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* field,
                          sd_bus_error*)
    {
        // The cast holds because each property served by this getter is declared with the offset
        // of a std::string. A field of another type needs its own getter, as mainStatus has.
        return sd_bus_message_append(reply, "s", static_cast<std::string*>(field)->c_str());
    }
    static int CanStop(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* u, sd_bus_error*)
    {
        return sd_bus_message_append(reply, "b", UnitOf(u)->canStop ? 1 : 0);
    }
    static int MainStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* u,
                          sd_bus_error*)
    {
        return sd_bus_message_append(reply, "i", UnitOf(u)->mainStatus);
    }
    // The reply is an array of structs: path, arguments, a flag, four timestamps, a pid, a code
    // and a status. r carries the first failure through the chain, since each step runs only while
    // r is not negative.
    static int ExecStart(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* u,
                         sd_bus_error*)
    {
        const FakeUnit& unit = *UnitOf(u);
        int r = sd_bus_message_open_container(reply, 'a', "(sasbttttuii)");
        // A unit without a program skips the struct but still closes the array below, giving a
        // valid empty list. That is what leaves the command line of "slow" empty.
        if (r >= 0 && !unit.program.empty()) {
            r = sd_bus_message_open_container(reply, 'r', "sasbttttuii");
            if (r >= 0)
                r = sd_bus_message_append(reply, "s", unit.program.c_str());
            if (r >= 0)
                r = sd_bus_message_open_container(reply, 'a', "s");
            for (const std::string& a : unit.argv) {
                if (r >= 0)
                    r = sd_bus_message_append(reply, "s", a.c_str());
            }
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
            // The arguments are variadic, so their widths must match the signature: each 't' reads
            // 64 bits, hence 0ull. A plain 0 there would make sd-bus read the wrong values.
            if (r >= 0)
                r = sd_bus_message_append(reply, "bttttuii", 0, 0ull, 0ull, 0ull, 0ull, 0u, 0, 0);
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
        return r;
    }

    static int LoadUnit(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        FakeSystemd& self = *Self(userdata);
        const char* name = nullptr;
        int r = sd_bus_message_read(m, "s", &name);
        if (r < 0)
            return r;
        // Recorded before the lookup, so requests that fail show up in Calls as well.
        self.Record(std::string("LoadUnit ") + name);
        // operator[] inserts a null entry for an unknown name, which the branch below fills. The
        // entry stays in the map, so a name looked up once is afterwards reported by ListUnits as
        // not-found.
        std::unique_ptr<FakeUnit>& u = self.m_units[name];
        if (!u) {
            // As systemd does: any name loads, one without a file as not-found.
            u = std::make_unique<FakeUnit>();
            u->name = name;
            u->description = name;
            u->loadState = "not-found";
            if ((r = self.Publish(*u)) < 0)
                return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad unit name");
        }
        return sd_bus_reply_method_return(m, "o", u->path.c_str());
    }

    static int StartUnit(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        FakeSystemd& self = *Self(userdata);
        const char *name = nullptr, *mode = nullptr;
        int r = sd_bus_message_read(m, "ss", &name, &mode);
        if (r < 0)
            return r;
        self.Record(std::string("StartUnit ") + name + " " + mode);
        const auto it = self.m_units.find(name);
        // Two cases are refused alike: a name nobody has looked up, and one that LoadUnit left
        // behind as not-found.
        if (it == self.m_units.end() || it->second->loadState != "loaded")
            return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
        // The unit turns active at once, with no activating phase, so a status query right after
        // the start already sees it running.
        it->second->activeState = "active";
        return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/7");
    }

    static int ListUnits(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        FakeSystemd& self = *Self(userdata);
        self.Record("ListUnitsByPatterns");
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0)
            r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
        // idle is held back until StartUnit has made it active, so until then the module can learn
        // of it only from ListUnitFiles.
        for (const auto& [name, u] : self.m_units) {
            // The installed unit nobody has loaded is only a file.
            if (r >= 0 && !(name == "idle.service" && u->activeState == "inactive"))
                r = sd_bus_message_append(reply, "(ssssssouso)", name.c_str(), u->description.c_str(),
                                          u->loadState.c_str(), u->activeState.c_str(), "running", "",
                                          u->path.c_str(), 0u, "", "/");
        }
        // A unit of another type, which the list leaves out.
        if (r >= 0)
            r = sd_bus_message_append(reply, "(ssssssouso)", "boot.mount", "/boot", "loaded", "active", "mounted", "",
                                      "/org/freedesktop/systemd1/unit/boot_2emount", 0u, "", "/");
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
        // With a null bus, sd-bus sends on the connection the reply was created for.
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        // Sending takes its own reference, so this one is dropped on success and failure alike;
        // unref accepts null if the reply was never created.
        sd_bus_message_unref(reply);
        return r;
    }

    static int ListUnitFiles(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        Self(userdata)->Record("ListUnitFilesByPatterns");
        // The 5 is the element count sd-bus needs for the array, so it must change with the number
        // of pairs after it. The template and the socket are there to be filtered out by the
        // module.
        return sd_bus_reply_method_return(m, "a(ss)", 5, "/lib/systemd/system/ssh.service", "enabled",
                                          "/lib/systemd/system/web.service", "static",
                                          "/lib/systemd/system/getty@.service", "static",
                                          "/etc/systemd/system/idle.service", "disabled",
                                          "/lib/systemd/system/ssh.socket", "disabled");
    }

    // The manager and the units (on the serving thread).
    int Publish(sd_bus* bus)
    {
        static const sd_bus_vtable manager[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, 0),
            SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, 0),
            SD_BUS_METHOD("ListUnitsByPatterns", "asas", "a(ssssssouso)", ListUnits, 0),
            SD_BUS_METHOD("ListUnitFilesByPatterns", "asas", "a(ss)", ListUnitFiles, 0),
            SD_BUS_VTABLE_END,
        };
        // Must come first: publishing a unit registers its objects through m_bus.
        m_bus = bus;
        int r = sd_bus_add_object_vtable(m_bus, nullptr, "/org/freedesktop/systemd1",
                                         "org.freedesktop.systemd1.Manager", manager, this);
        // An installed unit that nothing has loaded yet.
        FakeUnit idle;
        idle.name = "idle.service";
        idle.description = "Idle until asked";
        idle.program = "/usr/bin/idle";
        idle.argv = {"idle"};
        // Added before the loop so that idle gets its object and path along with the units from
        // AddUnits.
        m_units[idle.name] = std::make_unique<FakeUnit>(idle);
        for (auto& [name, u] : m_units) {
            if (r >= 0)
                r = Publish(*u);
        }
        // The name is requested last, so a client that can reach the manager finds its objects
        // already registered.
        if (r >= 0)
            r = sd_bus_request_name(m_bus, "org.freedesktop.systemd1", 0);
        return r;
    }

    // First member: the daemon (and the bus address) outlive the serving
    // thread.
    QvTest::CBusService m_service;
    // Guards m_calls, which handlers append to on the serving thread while the test reads it from
    // its own.
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    // Touched only by the serving thread once it runs.
    sd_bus* m_bus = nullptr;
    std::map<std::string, std::unique_ptr<FakeUnit>> m_units;
};

class SysbindServices : public CSysbindTest {
protected:
    void SetUp() override
    {
        CSysbindTest::SetUp();
        // A skip inside SetUp keeps the test body from running, so the tests need no check of
        // their own.
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon is not installed";
    }
};

// expected is the text of the chunk's results joined with commas, the last error at the end where
// the chunk uses E. An empty string result shows as nothing between two commas.
struct Case {
    const char* chunk;
    const char* expected;
};

void RunServiceCases(CLua& lua, const std::vector<Case>& cases)
{
    // The chunks run in order in one Lua state, and globals set by one, such as s and w, are used
    // by later ones. Reordering or removing a case can therefore break those after it.
    for (const Case& c : cases)
        EXPECT_EQ(lua.Run(c.chunk), c.expected) << c.chunk;
}

} // namespace

TEST_F(SysbindServices, HandlesQueryStatusAndConfiguration)
{
    // Declared before the Lua state and so destroyed after it: handles still open in Lua are
    // released while the bus is up.
    FakeSystemd systemd(Root(), true);
    ASSERT_TRUE(systemd.Ready());
    CLua lua;
    ASSERT_EQ(lua.Run(std::string(kServicesPrelude) + "m = S.OpenSCManager() return m > 0"), "true");
    // A status row reads: success, type, state, accepted controls, exit code, service-specific
    // code, checkpoint, wait hint, then the last error from E. So broken's "1,0,1066,3" means
    // stopped, accepting nothing, with 1066 pointing to its own exit status 3. In the row for
    // slow, Lua trims the first select to one value, the state 2; the rest comes from the
    // configuration.
    RunServiceCases(lua, {
        {"s = S.OpenService(m, 'ssh') return s > 0", "true"},
        {"return E(S.QueryServiceStatus(s))", "true,16,4,1,0,0,0,0,0"},
        {"return E(S.QueryServiceConfig(s))", "true,16,2,1,/usr/sbin/sshd -D $SSHD_OPTS,root,OpenBSD Secure Shell server,0"},
        {"w = S.OpenService(m, 'web.service') return E(S.QueryServiceConfig(w))",
         "true,16,3,1,\"/opt/web app/bin/web\" --port 8080,www-data,Web \"front\" end,0"},
        {"return E(S.QueryServiceStatus(w))", "true,16,1,0,0,0,0,0,0"},
        {"b = S.OpenService(m, 'broken') return E(S.QueryServiceStatus(b))", "true,16,1,0,1066,3,0,0,0"},
        {"return select(3, S.QueryServiceConfig(b))", "3,1,/bin/false,root,Fails at start"},
        {"l = S.OpenService(m, 'slow') return select(3, S.QueryServiceStatus(l)), select(3, S.QueryServiceConfig(l))",
         "2,4,1,,root,Slow to start"},
        {"return E(S.QueryServiceConfigAutoStartDelay(s))", "120,false,120"},
        // 1060, and names no unit can have.
        {"return E(S.OpenService(m, 'missing'))", "0,1060"},
        {"return E(S.OpenService(m, 'a/b'))", "0,123"},
        {"return E(S.OpenService(m, ''))", "0,123"},
        {"return E(S.OpenService(m, 'getty@'))", "0,123"},
        {"return E(S.OpenService(s, 'ssh'))", "0,6"},
        // Query-only: control, start and delete are refused; nothing started.
        {"return E(S.ControlService(s, S.SERVICE_CONTROL_STOP))", "false,5"},
        {"return E(S.StartService(w))", "false,5"},
        {"return E(S.DeleteService(s))", "false,5"},
        {"return E(S.QueryServiceStatus(w))", "true,16,1,0,0,0,0,0,0"},
        // Closed handles and handles of other kinds.
        {"return S.CloseServiceHandle(w), E(S.CloseServiceHandle(w))", "true,false,6"},
        {"return E(S.QueryServiceStatus(w))", "false,6"},
        {"return E(S.QueryServiceConfig(w))", "false,6,6"},
        {"return E(S.StartService(w))", "false,6"},
        {"return E(S.QueryServiceConfigAutoStartDelay(w))", "6,false,6"},
        {"return E(S.QueryServiceStatus(m))", "false,6"},
        {"return E(S.QueryServiceStatus(0))", "false,6"},
        {"e = S.CreateEvent(nil, 1, 0, nil) return E(S.CloseServiceHandle(e))", "false,6"},
        {"return S.CloseHandle(e)", "true"},
        // A service handle outlives its manager's.
        {"return S.CloseServiceHandle(m), S.QueryServiceStatus(s)", "true,true,16,4,1,0,0,0,0"},
    });
    // rfind with position 0 can match only at the start, so this tests for a prefix. It proves
    // that the refused StartService never reached the manager.
    for (const std::string& call : systemd.Calls())
        EXPECT_EQ(call.rfind("StartUnit", 0), std::string::npos) << call;
}

TEST_F(SysbindServices, NameFunctionsStartOnlyWhatIsNotRunning)
{
    FakeSystemd systemd(Root(), true);
    ASSERT_TRUE(systemd.Ready());
    CLua lua;
    lua.Run(kServicesPrelude);
    // The order matters for idle: it is started by name first, and the next case sees it running.
    // GetServiceInformation joins the command line without quotes, so web's path with a space
    // reads differently here than in QueryServiceConfig.
    RunServiceCases(lua, {
        {"return E(S.IsServiceStarted('ssh'))", "true,0"},
        {"return E(S.IsServiceStarted('web'))", "false,0"},
        {"return E(S.IsServiceStarted('missing'))", "false,1060"},
        // Running already: true, and no start asked for.
        {"return E(S.StartServiceByName('ssh'))", "true,0"},
        {"return E(S.StartServiceByName('idle'))", "true,0"},
        {"return S.IsServiceStarted('idle')", "true"},
        {"return E(S.StartServiceByName('missing'))", "false,1060"},
        {"return E(S.StartServiceByName('no good'))", "false,123"},
        {"return E(S.GetServiceInformation('web'))", "/opt/web app/bin/web --port 8080,Web \"front\" end,,0,0"},
        {"return E(S.GetServiceInformation('ssh'))", "/usr/sbin/sshd -D $SSHD_OPTS,OpenBSD Secure Shell server,,0,0"},
        {"return E(S.GetServiceInformation('missing'))", "nil,nil,nil,1060,1060"},
    });
    std::vector<std::string> starts;
    for (const std::string& call : systemd.Calls()) {
        if (call.rfind("StartUnit", 0) == 0)
            starts.push_back(call);
    }
    // One start in total: ssh was already active, and the missing unit and the malformed name were
    // turned down before any StartUnit call. "replace" is the job mode passed to systemd.
    EXPECT_EQ(starts, (std::vector<std::string>{"StartUnit idle.service replace"}));
}

TEST_F(SysbindServices, ListKeepsItsCount)
{
    FakeSystemd systemd(Root(), true);
    ASSERT_TRUE(systemd.Ready());
    CLua lua;
    lua.Run(kServicesPrelude);
    // A not-found unit stays loaded after a look-up, as in systemd.
    ASSERT_EQ(lua.Run("m = S.OpenSCManager() return E(S.OpenService(m, 'missing'))"), "0,1060");
    // Indexes run from 0 to n - 1, and n goes in front so the count is compared too. idle shows
    // its name as display text, because a service known only from its file has no description in
    // the list.
    const std::string all = lua.Run("l, n = S.GetServiceList() local t = {n} for i = 0, n - 1 do "
                                    "t[#t + 1] = l:getServiceName(i) .. '=' .. l:getDisplayName(i) end "
                                    "return table.concat(t, ';')");
    // Loaded services and installed files, merged and sorted; no template,
    // no not-found unit, no other unit type.
    EXPECT_EQ(all, "5;broken=Fails at start;idle=idle;slow=Slow to start;ssh=OpenBSD Secure Shell server;"
                   "web=Web \"front\" end");
    // An index outside the list gives nil and error 87. 2 ^ 40 is chosen well: cut down to 32 bits
    // it would become 0 and wrongly return the first entry. NaN must not pass the range check
    // either. The last case calls the method on a plain table, which has to raise an argument
    // error.
    RunServiceCases(lua, {
        {"return l:getServiceName(n - 1)", "web"},
        {"return E(l:getServiceName(n))", "nil,87"},
        {"return l:getDisplayName(-1), l:getServiceName(0 / 0), l:getDisplayName(2 ^ 40)", "nil,nil,nil"},
        {"return pcall(l.getServiceName, {}, 0)", "false,bad argument #1 to '?' (ENUM_SERVICE_STATUS expected, got table)"},
    });
}

// A memory error while the texts reach Lua jumps over no live C++ object:
// the bus connection and the unit's configuration are not left behind.
TEST_F(SysbindServices, InformationLeaksNothingOnAMemoryError)
{
    FakeSystemd systemd(Root(), true);
    ASSERT_TRUE(systemd.Ready());
    CLua lua;
    // The call is wrapped in a global function because the helper takes it by name. The chunk
    // itself returns nothing, hence the empty result.
    ASSERT_EQ(lua.Run(std::string(kServicesPrelude) + "function I() return S.GetServiceInformation('ssh') end"), "");
    // A count above zero shows that memory errors really struck inside the call; without one, the
    // leak check below would prove nothing.
    EXPECT_GT(MemoryErrorsUntilSuccess(lua, "I"), 0);
    EXPECT_FALSE(LeaksFound());
    // The same Lua state must still give the full answer after the failed attempts.
    EXPECT_EQ(lua.Run("return E(I())"), "/usr/sbin/sshd -D $SSHD_OPTS,OpenBSD Secure Shell server,,0,0");
}

TEST_F(SysbindServices, NoManagerOnTheBus)
{
    // Created before either bus setup and used across both, so the expected results hold only if
    // the module looks up the address at the time of the call.
    CLua lua;
    lua.Run(kServicesPrelude);
    {
        // A bus without systemd on it.
        FakeSystemd bus(Root(), false);
        // BusUp is checked instead of Ready because nothing is served on this bus. The block ends
        // before the setenv below, since destroying the FakeSystemd puts the old address back and
        // would undo a value set earlier.
        ASSERT_TRUE(bus.BusUp());
        RunServiceCases(lua, {
            {"return E(S.OpenSCManager())", "0,1722"},
            {"return E(S.GetServiceList())", "nil,0,1722"},
            {"return E(S.IsServiceStarted('ssh'))", "false,1722"},
            {"return E(S.GetServiceInformation('ssh'))", "nil,nil,nil,1722,1722"},
        });
    }
    // No bus at all.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + Root() + "/none").c_str(), 1);
    // The socket path does not exist, so connecting fails with ENOENT, which maps to 2. On the bus
    // without systemd it was 1722, the code for a name nobody owns.
    RunServiceCases(lua, {
        {"return E(S.OpenSCManager())", "0,2"},
        {"return E(S.StartServiceByName('ssh'))", "false,2"},
    });
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The machine's own systemd: the list holds what systemctl lists, and each
// listed service opens and answers.
TEST_F(SysbindServices, LiveSystemd)
{
    // This directory exists only when systemd is the running init, the same test sd_booted makes.
    if (::access("/run/systemd/system", F_OK) != 0)
        GTEST_SKIP() << "systemd is not running here";
    CLua lua;
    lua.Run(kServicesPrelude);
    const std::string first = lua.Run("l, n = S.GetServiceList() return n > 0, l:getServiceName(0)");
    // Stops the test on failure, because the next line cuts off exactly the five characters of
    // "true,". The globals l and n stay set for the last check.
    ASSERT_EQ(first.rfind("true,", 0), 0u) << first;
    const std::string name = first.substr(5);
    // The status goes into a local before the handles are closed, so the closing calls cannot
    // affect what is returned.
    EXPECT_EQ(lua.Run("m = S.OpenSCManager() s = S.OpenService(m, '" + name +
                      "') local ok = S.QueryServiceStatus(s) S.CloseServiceHandle(s) S.CloseServiceHandle(m) return ok"),
              "true");
    std::string listed;
    if (FILE* p = ::popen("systemctl list-units --all --type=service --no-legend --plain 2>/dev/null", "r")) {
        char line[1024];
        while (std::fgets(line, sizeof(line), p)) {
            // The first two columns are the unit and its load state; the others are not needed.
            std::istringstream in(line);
            std::string unit, load;
            in >> unit >> load;
            // Applies the list's own rules, so the name picked is one the module is expected to
            // report. The first match is enough.
            if (load != "not-found" && unit.find("@.") == std::string::npos) {
                // Drops the 8 characters of ".service": "ssh.service" has 11, leaving "ssh".
                listed = unit.substr(0, unit.size() - 8);
                break;
            }
        }
        ::pclose(p);
    }
    // Without systemctl, or with no suitable line in its output, there is nothing to compare and
    // the check is passed over.
    if (!listed.empty()) {
        // If the name is not found, the loop ends without a return and the result is empty instead
        // of "true".
        EXPECT_EQ(lua.Run("for i = 0, n - 1 do if l:getServiceName(i) == '" + listed + "' then return true end end"),
                  "true")
            << listed;
    }
}
