// The module's entry: the sysbind table of functions and constants.
#include "luawin/core/Module.h"

#include <cstddef>
#include <vector>

namespace Sysbind {

// The constants in their order of storage, each with its Windows value.
const Constant kConstants[] = {
    {"TRUE", 1u},
    {"FALSE", 0u},
    {"INVALID_HANDLE_VALUE", 4294967295u},
    {"INFINITE", 4294967295u},
    {"EVENT_ALL_ACCESS", 2031619u},
    {"EVENT_MODIFY_STATE", 2u},
    {"SYNCHRONIZE", 1048576u},
    {"MUTEX_ALL_ACCESS", 2031617u},
    {"SEMAPHORE_ALL_ACCESS", 2031619u},
    {"SEMAPHORE_MODIFY_STATE", 2u},
    {"WAIT_OBJECT_0", 0u},
    {"WAIT_ABANDONED_0", 128u},
    {"WAIT_ABANDONED", 128u},
    {"WAIT_TIMEOUT", 258u},
    {"WAIT_FAILED", 4294967295u},
    {"CREATE_DEFAULT_ERROR_MODE", 67108864u},
    {"CREATE_NEW_CONSOLE", 16u},
    {"CREATE_NEW_PROCESS_GROUP", 512u},
    {"CREATE_SUSPENDED", 4u},
    {"CREATE_UNICODE_ENVIRONMENT", 1024u},
    {"DETACHED_PROCESS", 8u},
    {"HIGH_PRIORITY_CLASS", 128u},
    {"IDLE_PRIORITY_CLASS", 64u},
    {"NORMAL_PRIORITY_CLASS", 32u},
    {"REALTIME_PRIORITY_CLASS", 256u},
    {"FOREGROUND_BLUE", 1u},
    {"FOREGROUND_GREEN", 2u},
    {"FOREGROUND_RED", 4u},
    {"FOREGROUND_INTENSITY", 8u},
    {"BACKGROUND_BLUE", 16u},
    {"BACKGROUND_GREEN", 32u},
    {"BACKGROUND_RED", 64u},
    {"BACKGROUND_INTENSITY", 128u},
    {"STARTF_FORCEONFEEDBACK", 64u},
    {"STARTF_FORCEOFFFEEDBACK", 128u},
    {"STARTF_RUNFULLSCREEN", 32u},
    {"STARTF_USECOUNTCHARS", 8u},
    {"STARTF_USEFILLATTRIBUTE", 16u},
    {"STARTF_USEPOSITION", 4u},
    {"STARTF_USESHOWWINDOW", 1u},
    {"STARTF_USESIZE", 2u},
    {"STARTF_USESTDHANDLES", 256u},
    {"SW_HIDE", 0u},
    {"SW_MAXIMIZE", 3u},
    {"SW_MINIMIZE", 6u},
    {"SW_RESTORE", 9u},
    {"SW_SHOW", 5u},
    {"SW_SHOWDEFAULT", 10u},
    {"SW_SHOWMAXIMIZED", 3u},
    {"SW_SHOWMINIMIZED", 2u},
    {"SW_SHOWMINNOACTIVE", 7u},
    {"SW_SHOWNA", 8u},
    {"SW_SHOWNOACTIVATE", 4u},
    {"SW_SHOWNORMAL", 1u},
    {"FILE_LIST_DIRECTORY", 1u},
    {"GENERIC_READ", 2147483648u},
    {"GENERIC_WRITE", 1073741824u},
    {"MAXIMUM_ALLOWED", 33554432u},
    {"GENERIC_EXECUTE", 536870912u},
    {"GENERIC_ALL", 268435456u},
    {"FILE_ALL_ACCESS", 2032127u},
    {"FILE_SHARE_READ", 1u},
    {"FILE_SHARE_WRITE", 2u},
    {"CREATE_NEW", 1u},
    {"CREATE_ALWAYS", 2u},
    {"OPEN_EXISTING", 3u},
    {"OPEN_ALWAYS", 4u},
    {"TRUNCATE_EXISTING", 5u},
    {"FILE_ATTRIBUTE_ARCHIVE", 32u},
    {"FILE_ATTRIBUTE_DIRECTORY", 16u},
    {"FILE_ATTRIBUTE_ENCRYPTED", 16384u},
    {"FILE_ATTRIBUTE_HIDDEN", 2u},
    {"FILE_ATTRIBUTE_NORMAL", 128u},
    {"FILE_ATTRIBUTE_NOT_CONTENT_INDEXED", 8192u},
    {"FILE_ATTRIBUTE_OFFLINE", 4096u},
    {"FILE_ATTRIBUTE_READONLY", 1u},
    {"FILE_ATTRIBUTE_SYSTEM", 4u},
    {"FILE_ATTRIBUTE_TEMPORARY", 256u},
    {"FILE_FLAG_WRITE_THROUGH", 2147483648u},
    {"FILE_FLAG_BACKUP_SEMANTICS", 33554432u},
    {"FILE_FLAG_OVERLAPPED", 1073741824u},
    {"FILE_FLAG_NO_BUFFERING", 536870912u},
    {"FILE_FLAG_RANDOM_ACCESS", 268435456u},
    {"FILE_FLAG_SEQUENTIAL_SCAN", 134217728u},
    {"FILE_FLAG_DELETE_ON_CLOSE", 67108864u},
    {"FILE_FLAG_POSIX_SEMANTICS", 16777216u},
    {"FILE_FLAG_OPEN_REPARSE_POINT", 2097152u},
    {"FILE_FLAG_OPEN_NO_RECALL", 1048576u},
    {"FILE_BEGIN", 0u},
    {"FILE_CURRENT", 1u},
    {"FILE_END", 2u},
    {"SECURITY_ANONYMOUS", 0u},
    {"SECURITY_IDENTIFICATION", 65536u},
    {"SECURITY_IMPERSONATION", 131072u},
    {"SECURITY_DELEGATION", 196608u},
    {"SECURITY_CONTEXT_TRACKING", 262144u},
    {"SECURITY_EFFECTIVE_ONLY", 524288u},
    {"PM_REMOVE", 1u},
    {"PM_NOREMOVE", 0u},
    {"HKEY_CLASSES_ROOT", 2147483648u},
    {"HKEY_CURRENT_CONFIG", 2147483653u},
    {"HKEY_CURRENT_USER", 2147483649u},
    {"HKEY_LOCAL_MACHINE", 2147483650u},
    {"HKEY_USERS", 2147483651u},
    {"REG_BINARY", 3u},
    {"REG_DWORD", 4u},
    {"REG_DWORD_BIG_ENDIAN", 5u},
    {"REG_EXPAND_SZ", 2u},
    {"REG_MULTI_SZ", 7u},
    {"REG_SZ", 1u},
    {"CSIDL_STARTUP", 7u},
    {"CSIDL_STARTMENU", 11u},
    {"CSIDL_COMMON_PROGRAMS", 23u},
    {"CSIDL_COMMON_STARTUP", 24u},
    {"CSIDL_COMMON_STARTMENU", 22u},
    {"CSIDL_ADMINTOOLS", 48u},
    {"CSIDL_COMMON_ADMINTOOLS", 47u},
    {"CSIDL_APPDATA", 26u},
    {"CSIDL_COMMON_APPDATA", 35u},
    {"CSIDL_COMMON_DOCUMENTS", 46u},
    {"CSIDL_COOKIES", 33u},
    {"CSIDL_FLAG_CREATE", 32768u},
    {"CSIDL_HISTORY", 34u},
    {"CSIDL_INTERNET_CACHE", 32u},
    {"CSIDL_LOCAL_APPDATA", 28u},
    {"CSIDL_MYPICTURES", 39u},
    {"CSIDL_PERSONAL", 5u},
    {"CSIDL_PROGRAM_FILES", 38u},
    {"CSIDL_PROGRAM_FILES_COMMON", 43u},
    {"CSIDL_SYSTEM", 37u},
    {"CSIDL_WINDOWS", 36u},
    {"SERVICE_CONTROL_STOP", 1u},
    {"SERVICE_CONTROL_PAUSE", 2u},
    {"SERVICE_CONTROL_CONTINUE", 3u},
    {"SERVICE_CONTROL_INTERROGATE", 4u},
    {"SERVICE_CONTROL_SHUTDOWN", 5u},
    {"SERVICE_STOPPED", 1u},
    {"SERVICE_START_PENDING", 2u},
    {"SERVICE_STOP_PENDING", 3u},
    {"SERVICE_RUNNING", 4u},
    {"SERVICE_CONTINUE_PENDING", 5u},
    {"SERVICE_PAUSE_PENDING", 6u},
    {"SERVICE_PAUSED", 7u},
    {"SERVICE_BOOT_START", 0u},
    {"SERVICE_SYSTEM_START", 1u},
    {"SERVICE_AUTO_START", 2u},
    {"SERVICE_DEMAND_START", 3u},
    {"SERVICE_DISABLED", 4u},
    {"IF_OPER_STATUS_NON_OPERATIONAL", 0u},
    {"IF_OPER_STATUS_UNREACHABLE", 1u},
    {"IF_OPER_STATUS_DISCONNECTED", 2u},
    {"IF_OPER_STATUS_CONNECTING", 3u},
    {"IF_OPER_STATUS_CONNECTED", 4u},
    {"IF_OPER_STATUS_OPERATIONAL", 5u},
    {"PBT_APMQUERYSUSPEND", 0u},
    {"PBT_APMQUERYSTANDBY", 1u},
    {"PBT_APMQUERYSUSPENDFAILED", 2u},
    {"PBT_APMQUERYSTANDBYFAILED", 3u},
    {"PBT_APMSUSPEND", 4u},
    {"PBT_APMSTANDBY", 5u},
    {"PBT_APMRESUMECRITICAL", 6u},
    {"PBT_APMRESUMESUSPEND", 7u},
    {"PBT_APMRESUMESTANDBY", 8u},
    {"PBTF_APMRESUMEFROMFAILURE", 1u},
    {"PBT_APMBATTERYLOW", 9u},
    {"PBT_APMPOWERSTATUSCHANGE", 10u},
    {"PBT_APMOEMEVENT", 11u},
    {"PBT_APMRESUMEAUTOMATIC", 18u},
};
// Taken from the array itself, so a row added or removed above changes the count with no other
// edit. The table has no end marker, so a loop over it must stop by this count.
const std::size_t kConstantCount = sizeof(kConstants) / sizeof(kConstants[0]);

// Joins the function tables of the module's areas into one list, so that a single luaL_register
// call can take them all. Only the name and function pointers are copied, so the names must live
// as long as the list is used. The order of the parts is kept, and it matters if two parts ever
// share a name: luaL_register sets the fields in list order, so the later function would replace
// the earlier one.
std::vector<luaL_Reg> AllFunctions()
{
    std::vector<luaL_Reg> all;
    // In this list each table is a bare pointer that carries no length, so each must end with an
    // entry whose name is null. A new area's table has to be added here, or its functions do not
    // reach scripts.
    for (const luaL_Reg* part : {kMessageFunctions, kSyncFunctions, kProcessFunctions, kFileFunctions,
                                   kKnownFolderFunctions, kScanFunctions, kRegistryFunctions, kServiceFunctions,
                                   kSystemFunctions, kNetworkFunctions, kDialupFunctions, kPowerFunctions,
                                   kDeviceFunctions}) {
        // The end marker of a part is not copied, since luaL_register stops at the first null name
        // and would miss the parts after it. Two parts of 3 and 2 functions give 5 entries here,
        // and 6 with the marker added below.
        for (const luaL_Reg* f = part; f->name; ++f)
            all.push_back(*f);
    }
    // The one end marker of the joined list; without it luaL_register would read past the vector's
    // storage.
    all.push_back({nullptr, nullptr});
    return all;
}

} // namespace Sysbind

// require "sysbind": luaL_register (Lua 5.1's luaL_openlib with no upvalues)
// makes the table, or finds the one already registered, stores it as the
// global `sysbind` and in package.loaded; then the constants, as unsigned
// numbers. Returning nothing makes require hand out package.loaded.sysbind.
extern "C" __attribute__((visibility("default"))) int luaopen_sysbind(lua_State* L)
{
    // Built once per process; the list itself never raises.
    static const std::vector<luaL_Reg> functions = Sysbind::AllFunctions();
    // The list is static, so a Lua error that longjmps out of this function passes over no local
    // vector whose destructor would be skipped. Such an error comes, for one, when a global of
    // this name exists and is not a table. The name must stay the one scripts pass to require,
    // because package.loaded gets the table under it. The call leaves the table on top of the
    // stack for the loop below.
    luaL_register(L, "sysbind", functions.data());
    // Constants go in after the functions, so one named like a function would replace it. Names
    // are the keys and must differ, while values may repeat: WAIT_ABANDONED_0 and WAIT_ABANDONED
    // are both 128.
    for (std::size_t i = 0; i < Sysbind::kConstantCount; ++i) {
        lua_pushstring(L, Sysbind::kConstants[i].name);
        // A lua_Number, a double in standard Lua 5.1, holds each 32-bit value exactly.
        // HKEY_LOCAL_MACHINE thus reaches scripts as 2147483650, where a signed push would give
        // -2147483646. Either form passed back as an argument becomes the same 32 bits in ToU32.
        lua_pushnumber(L, static_cast<lua_Number>(Sysbind::kConstants[i].value));
        // With the value at -1 and the name at -2, the table is at -3. The call pops name and
        // value, so each round ends with the table on top again; leftovers would soon outgrow the
        // 20 free slots Lua guarantees a C function.
        lua_settable(L, -3);
    }
    // Drops the table and leaves the stack as it was on entry. The table stays alive through the
    // global and package.loaded.
    lua_pop(L, 1);
    // A non-nil result would be stored by require in package.loaded in place of the table put
    // there by luaL_register.
    return 0;
}
