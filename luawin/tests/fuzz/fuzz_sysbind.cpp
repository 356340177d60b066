// Every sysbind function called from Lua with arguments made from the
// input (NaN, infinities, huge and negative numbers, strings, tables, nil,
// handles the harness made) under pcall: each call returns or raises a Lua
// error, never crashes. It runs in a temporary root as the unprivileged user
// "nobody" (when started as root), and functions that start or wait on
// processes, or would wait for good, get only what the harness made and
// short time-outs. Later areas add their own guards to the table `guard`.
#include "luawin/core/HandleTable.h"

#include <lua.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int luaopen_sysbind(lua_State* L);

namespace {

constexpr uid_t kNobody = 65534;

const char kHarness[] = R"lua(
local sb = require 'sysbind'
local names = {}
for k, v in pairs(sb) do
  if type(v) == 'function' then names[#names + 1] = k end
end
table.sort(names)

local input, pos, made
local function byte()
  local b = input:byte(pos) or 0
  pos = pos + 1
  return b
end
local function text()
  local n = byte() % 24
  local s = input:sub(pos, pos + n - 1)
  pos = pos + n
  return s
end
local value
local makers = {
  function() return nil end,
  function() return 0 / 0 end,
  function() return 1 / 0 end,
  function() return -1 / 0 end,
  function() return 1e300 end,
  function() return -1e300 end,
  function() return -1 end,
  function() return 4294967295 end,
  function() return 2 ^ 32 + byte() end,
  function() return -2 ^ 31 end,
  function() return 2 ^ 53 end,
  function() return byte() end,
  function() return -byte() end,
  function() return byte() / 7 end,
  function() return text() end,
  function() return '' end,
  function() return {} end,
  function() return { bInheritHandle = value() } end,
  function() return made end,
  function() return byte() % 2 == 0 end,
  function() return made[byte() % (#made + 1)] or 0 end,
}
value = function() return makers[byte() % #makers + 1]() end

-- A number (or a string Lua would read as one) for a time-out: a few ms.
local function short(args, i)
  if tonumber(args[i]) then args[i] = byte() % 3 end
end
local function drain()
  while sb.PeekMessage(0, 0, 0, 1) ~= 0 do end
end

local function below(args, ...)
  for _, i in ipairs({...}) do
    if type(args[i]) == 'string' or type(args[i]) == 'number' then
      args[i] = ROOT .. '/' .. (tostring(args[i]):gsub('%.%.', '_'))
    end
  end
end
local function machine(args)
  local n = tonumber(args[1])
  if n then
    local t = n >= 0 and math.floor(n) or math.ceil(n)
    if t % 2 ^ 32 == 2147483649 then args[1] = sb.HKEY_LOCAL_MACHINE end
  end
end

guard = {
  Sleep = function(args) short(args, 1) end,
  WaitForSingleObject = function(args) short(args, 2) end,
  WaitForMultipleObjects = function(args) short(args, 3) end,
  -- WM_QUIT ends any GetMessage, whatever its filter.
  GetMessage = function(args)
    if sb.PostThreadMessage(sb.GetCurrentThreadId(), 18, 0, 0) ~= 1 then
      drain()
      sb.PostThreadMessage(sb.GetCurrentThreadId(), 18, 0, 0)
    end
  end,
  -- Only paths below a folder that does not exist: nothing is started.
  ShellOpen = function(args)
    if type(args[1]) == 'string' or type(args[1]) == 'number' then
      args[1] = ROOT .. '/absent/' .. tostring(args[1])
    end
  end,
  OpenProcess = function(args)
    if tonumber(args[3]) then args[3] = ({ 0, SELF, CHILD })[byte() % 3 + 1] end
  end,
  -- Files, folders and the registry: paths only below the root, with no
  -- way up, and never the agent user's own HKEY_CURRENT_USER.
  CreateFile = function(args) below(args, 1) end,
  MoveFile = function(args) below(args, 1, 2) end,
  CopyFile = function(args) below(args, 1, 2) end,
  DeleteFile = function(args) below(args, 1) end,
  CreateDirectory = function(args) below(args, 1) end,
  SetCurrentDirectory = function(args) below(args, 1) end,
  FindFirstFile = function(args) below(args, 1) end,
  FileExists = function(args) below(args, 1) end,
  GetTempFileName = function(args) below(args, 1) end,
  GetFilesSizeAndCount = function(args) below(args, 1) end,
  CleanupFilesBySizeAndCount = function(args) below(args, 1) end,
  DeleteDirectory = function(args)
    below(args, 1)
    if type(args[1]) == 'string' then args[1] = ROOT .. '/tree' .. args[1]:sub(#ROOT + 1) end
  end,
  SearchForFiles = function(args) args[1] = args[1] or '' below(args, 1) end,
  GetVersionInfo = function(args) below(args, 1) end,
  RegSetValueEx = function(args) machine(args) end,
  RegDeleteValue = function(args) machine(args) end,
  RegDeleteKey = function(args) machine(args) end,
  SHDeleteKey = function(args) machine(args) end,
  -- Programs: one that does not exist, or /bin/true now and then; the
  -- rest of the arguments (flags, start-up tables, folders) as they come.
  CreateProcess = function(args)
    args[1] = byte() % 4 == 0 and '/bin/true' or ROOT .. '/absent/' .. tostring(args[1])
  end,
  CreateProcessAsUser = function(args)
    args[1] = ROOT .. '/absent/' .. tostring(args[1])
  end,
  -- Ends only a sleeper started for it, never SELF or another process.
  TerminateProcess = function(args)
    if tonumber(args[1]) then
      local ok, p = sb.CreateProcess('/bin/sleep', 'sleep 5', nil, nil, 0, 0, nil)
      args[1] = p or 0
    end
  end,
  StopProcessCleanly = function(args)
    args[1] = 'absent-qv-' .. tostring(args[1])
  end,
  -- Names only from /etc/hosts or none: no DNS query, no wait for an echo.
  Ping = function(args)
    if args[1] ~= nil then args[1] = ({ '127.0.0.1', 'localhost', '', ' \t', '127.1' })[byte() % 5 + 1] end
  end,
  ResolveHostName = function(args)
    if args[1] ~= nil then args[1] = ({ 'localhost', '', '127.0.0.1' })[byte() % 3 + 1] end
  end,
}

function run(bytes)
  input, pos, made = bytes, 1, {}
  while pos <= #input do
    local name = names[byte() % #names + 1]
    local n = byte() % 9
    local args = {}
    for i = 1, n do args[i] = value() end
    if guard[name] then guard[name](args) end
    local r = { pcall(sb[name], unpack(args, 1, n)) }
    if r[1] and (name:find('^Create') or name:find('^Open')) and type(r[2]) == 'number' then
      made[#made + 1] = r[2]
    end
  end
  drain()
end
)lua";

lua_State* g_L = nullptr;

void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_sysbind: %s\n", what);
    std::abort();
}

std::string g_root;

void RemoveRoot()
{
    Sysbind::CHandleTable::Instance().CloseAll();
    if (!g_root.empty())
        ::rmdir(g_root.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char templ[] = "/tmp/fuzz_sysbind.XXXXXX";
    if (!::mkdtemp(templ))
        Fail("no temporary root");
    g_root = templ;
    if (::geteuid() == 0) {
        if (::chown(templ, kNobody, kNobody) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
            Fail("cannot become nobody");
    }
    ::setenv("QUORVANE_ROOT", templ, 1);
    // The service functions reach a bus that is not there: random names
    // never go to the machine's systemd.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + g_root + "/no-bus").c_str(), 1);
    std::atexit(RemoveRoot);

    // A process of its own to hand OpenProcess; it ends with us.
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            ::pause();
    }

    g_L = luaL_newstate();
    luaL_openlibs(g_L);
    lua_getglobal(g_L, "package");
    lua_getfield(g_L, -1, "preload");
    lua_pushcfunction(g_L, luaopen_sysbind);
    lua_setfield(g_L, -2, "sysbind");
    lua_pop(g_L, 2);
    lua_pushstring(g_L, templ);
    lua_setglobal(g_L, "ROOT");
    lua_pushnumber(g_L, ::getpid());
    lua_setglobal(g_L, "SELF");
    lua_pushnumber(g_L, child);
    lua_setglobal(g_L, "CHILD");
    if (luaL_loadbuffer(g_L, kHarness, sizeof(kHarness) - 1, "=harness") != 0 || lua_pcall(g_L, 0, 0, 0) != 0)
        Fail(lua_tostring(g_L, -1));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    lua_getglobal(g_L, "run");
    lua_pushlstring(g_L, reinterpret_cast<const char*>(data), size);
    // pcall inside the harness catches every call's error: one here is
    // the harness's own fault.
    if (lua_pcall(g_L, 1, 0, 0) != 0)
        Fail(lua_tostring(g_L, -1));
    Sysbind::CHandleTable::Instance().CloseAll();
    lua_gc(g_L, LUA_GCCOLLECT, 0);
    return 0;
}
