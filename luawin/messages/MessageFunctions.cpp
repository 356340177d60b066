// Windows, messages and hot keys, and the thread values (last error, thread
// id, tick count). A service has no windows (and Wayland gives no program
// another's): the window functions return their failure with last error
// 120, and messages travel only between the threads of this process.
#include "luawin/core/Convert.h"
#include "luawin/core/Guard.h"
#include "luawin/core/LastError.h"
#include "luawin/core/Module.h"
#include "luawin/messages/ShellOpen.h"
#include "luawin/messages/ThreadQueues.h"

#include "platform/text/WinError.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace Sysbind {

namespace {

// A message record's eight results: the result, then the fields when it
// is not 0, else seven nils.
int PushMessageResult(lua_State* L, int32_t result, const Message* m)
{
    PushI32(L, result);
    // GetMessage comes here with result 0 and a filled record when it took WM_QUIT, so the fields
    // of that message are dropped. Both ways push eight values, which keeps the result count the
    // same for scripts.
    if (result == 0 || !m) {
        PushNils(L, 7);
        return 8;
    }
    PushHandle(L, m->hwnd);
    PushU32(L, m->message);
    PushU32(L, m->wParam);
    // Kept unsigned in the record, but handed to scripts as a signed number, unlike wParam.
    PushI32(L, AsSigned(m->lParam));
    PushU32(L, m->time);
    PushI32(L, m->x);
    PushI32(L, m->y);
    return 8;
}

// A message filter's window: 0 (any) and -1 (thread messages only) are the
// only ones there are here, since every message is a thread message.
bool NoWindow(uint32_t hwnd)
{
    return hwnd == 0 || hwnd == 0xFFFFFFFFu;
}

// The message of a post, from its three arguments.
Message ReadMessage(lua_State* L, int firstArg)
{
    // The window and the two coordinates are not set from the script's arguments. The time is
    // taken at the post, not when the message is fetched, so a reader can tell how long it waited
    // in the queue.
    Message m;
    m.message = CheckU32(L, firstArg);
    m.wParam = CheckU32(L, firstArg + 1);
    m.lParam = CheckU32(L, firstArg + 2);
    m.time = TickCount();
    return m;
}

// Turns the error code of a post into the script's 1 or 0. The last error is written on failure
// alone; a successful post leaves the earlier value in place.
int PushPostResult(lua_State* L, uint32_t rc)
{
    if (rc != Platform::ERROR_SUCCESS)
        SetLastError(rc);
    PushU32(L, rc == Platform::ERROR_SUCCESS ? 1 : 0);
    return 1;
}

// The fallback result that both post functions hand to Guarded: 0, with the last error not set
// here.
int PushPostFailure(lua_State* L)
{
    PushU32(L, 0);
    return 1;
}

int L_ShellOpen(lua_State* L)
{
    std::size_t len = 0;
    const char* target = CheckBytes(L, 1, &len);
    return Guarded(
        L,
        [&] {
            // The script's string has a length and may hold zero bytes; the target ends at the
            // first one, so "a.txt", a zero byte and "b" opens "a.txt". strnlen keeps the search
            // inside the given length.
            const uint32_t code = ShellOpenTarget(std::string(target, ::strnlen(target, len)));
            if (code != 0)
                SetLastError(code);
            PushU32(L, code);
            return 1;
        },
        [&] {
            // The fallback has no code of its own and returns whatever the last error holds at
            // that point.
            PushU32(L, LastError());
            return 1;
        });
}

int L_FindWindow(lua_State* L)
{
    CheckBytes(L, 1);
    CheckBytes(L, 2);
    NotSupportedHere("FindWindow");
    PushU32(L, 0);
    return 1;
}

int L_RegisterHotKey(lua_State* L)
{
    // The seven arguments are read and their values dropped. Failure is -1 here, where the window
    // functions around it return 0.
    for (int arg = 1; arg <= 7; ++arg)
        CheckU32(L, arg);
    NotSupportedHere("RegisterHotKey");
    PushI32(L, -1);
    return 1;
}

int L_SetForegroundWindow(lua_State* L)
{
    CheckU32(L, 1);
    NotSupportedHere("SetForegroundWindow");
    PushU32(L, 0);
    return 1;
}

int L_SetTopmost(lua_State* L)
{
    CheckU32(L, 1);
    NotSupportedHere("SetTopmost");
    PushU32(L, 0);
    return 1;
}

int L_PostMessage(lua_State* L)
{
    const uint32_t hwnd = CheckU32(L, 1);
    // Every window value but 0 is refused, the broadcast value 0xFFFF included. The remaining
    // arguments are still read first, so they are checked on both paths.
    if (hwnd != 0) {
        for (int arg = 2; arg <= 4; ++arg)
            CheckU32(L, arg);
        NotSupportedHere("PostMessage", "to a window");
        PushU32(L, 0);
        return 1;
    }
    // No window: a thread message to the caller, as Windows posts it.
    const Message m = ReadMessage(L, 2);
    return Guarded(
        L,
        [&] {
            // Post only looks a queue up and answers ERROR_INVALID_THREAD_ID when there is none.
            // Own creates the caller's queue, so a thread can post to itself before it has ever
            // fetched a message.
            CThreadQueues::Instance().Own();
            return PushPostResult(L, CThreadQueues::Instance().Post(CurrentThreadId(), m));
        },
        [&] { return PushPostFailure(L); });
}

int L_PostThreadMessage(lua_State* L)
{
    // The target's queue is not created here: the post fails until that thread has one, for
    // example from its own first GetMessage or PeekMessage.
    const uint32_t threadId = CheckU32(L, 1);
    const Message m = ReadMessage(L, 2);
    return Guarded(
        L, [&] { return PushPostResult(L, CThreadQueues::Instance().Post(threadId, m)); },
        [&] { return PushPostFailure(L); });
}

int L_GetMessage(lua_State* L)
{
    // Left-out arguments become 0, and a range of 0 to 0 lets every message through.
    const uint32_t hwnd = OptU32(L, 1, 0);
    const uint32_t low = OptU32(L, 2, 0);
    const uint32_t high = OptU32(L, 3, 0);
    if (!NoWindow(hwnd)) {
        NotSupportedHere("GetMessage", "with a window");
        return PushMessageResult(L, -1, nullptr);
    }
    return Guarded(
        L,
        [&] {
            Message m;
            // Blocks the calling thread, and the script with it, until a message passes the
            // filter. There is no timeout, and WM_QUIT passes any filter. A result of 0 for
            // WM_QUIT lets a script's loop end on it, while -1 reports an error.
            CThreadQueues::Instance().Own()->Get(low, high, m);
            return PushMessageResult(L, m.message == WM_QUIT ? 0 : 1, &m);
        },
        [&] { return PushMessageResult(L, -1, nullptr); });
}

int L_PeekMessage(lua_State* L)
{
    const uint32_t hwnd = OptU32(L, 1, 0);
    const uint32_t low = OptU32(L, 2, 0);
    const uint32_t high = OptU32(L, 3, 0);
    const uint32_t flags = OptU32(L, 4, 0);
    if (!NoWindow(hwnd)) {
        NotSupportedHere("PeekMessage", "with a window");
        return PushMessageResult(L, 0, nullptr);
    }
    return Guarded(
        L,
        [&] {
            Message m;
            // Does not wait. Bit 0 of the flags asks for removal; without it the message stays
            // queued and the next call finds it again. The other bits are ignored.
            const bool found = CThreadQueues::Instance().Own()->Peek(low, high, (flags & 1u) != 0, m);
            // WM_QUIT gets no special result here: it comes back as 1 with its fields, unlike in
            // GetMessage.
            return PushMessageResult(L, found ? 1 : 0, &m);
        },
        [&] { return PushMessageResult(L, 0, nullptr); });
}

int L_ReplyMessage(lua_State* L)
{
    CheckU32(L, 1);
    NotSupportedHere("ReplyMessage");
    lua_pushboolean(L, 0);
    return 1;
}

int L_DispatchMessage(lua_State* L)
{
    for (int arg = 1; arg <= 7; ++arg)
        CheckU32(L, arg);
    NotSupportedHere("DispatchMessage");
    PushI32(L, 0);
    return 1;
}

int L_GetLastError(lua_State* L)
{
    PushU32(L, LastError());
    return 1;
}

int L_GetCurrentThreadId(lua_State* L)
{
    PushU32(L, CurrentThreadId());
    return 1;
}

int L_RegisterWindowMessage(lua_State* L)
{
    std::size_t len = 0;
    const char* name = CheckBytes(L, 1, &len);
    return Guarded(
        L,
        [&] {
            uint32_t error = Platform::ERROR_SUCCESS;
            // Ids start at 0xC000, which leaves 0 free to mean failure; the error is filled in
            // only in that case.
            const uint32_t id = RegisterMessageName(NameFromBytes(name, len), error);
            if (id == 0)
                SetLastError(error);
            PushU32(L, id);
            return 1;
        },
        [&] {
            PushU32(L, 0);
            return 1;
        });
}

int L_GetWindowThreadProcessId(lua_State* L)
{
    CheckU32(L, 1);
    NotSupportedHere("GetWindowThreadProcessId");
    // Two zeros, one each for the thread id and the process id.
    PushU32(L, 0);
    PushU32(L, 0);
    return 2;
}

int L_Sleep(lua_State* L)
{
    const uint32_t ms = CheckU32(L, 1);
    // A wait of 0 gives up the processor once and returns without sleeping.
    if (ms == 0) {
        ::sched_yield();
        return 0;
    }
    // The endless wait: pause returns after each handled signal, so the loop goes back to it and
    // the script never gets control again.
    if (ms == 0xFFFFFFFFu) {
        for (;;)
            ::pause();
    }
    // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps the nanoseconds below the
    // 1000000000 that nanosleep refuses. When a signal interrupts the sleep, nanosleep writes the
    // time still to go into the same variable, so the next round waits for the rest and not the
    // full time.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

int L_GetTickCount(lua_State* L)
{
    // The same clock that stamps posted messages, so a script can subtract a message's time from
    // it.
    PushU32(L, TickCount());
    return 1;
}

} // namespace

// The names scripts call, paired with their functions; the null pair marks the end of the list and
// has to stay last.
const luaL_Reg kMessageFunctions[] = {
    {"ShellOpen", L_ShellOpen},
    {"FindWindow", L_FindWindow},
    {"RegisterHotKey", L_RegisterHotKey},
    {"SetForegroundWindow", L_SetForegroundWindow},
    {"PostMessage", L_PostMessage},
    {"PostThreadMessage", L_PostThreadMessage},
    {"GetMessage", L_GetMessage},
    {"PeekMessage", L_PeekMessage},
    {"ReplyMessage", L_ReplyMessage},
    {"DispatchMessage", L_DispatchMessage},
    {"SetTopmost", L_SetTopmost},
    {"GetLastError", L_GetLastError},
    {"GetCurrentThreadId", L_GetCurrentThreadId},
    {"RegisterWindowMessage", L_RegisterWindowMessage},
    {"GetWindowThreadProcessId", L_GetWindowThreadProcessId},
    {"Sleep", L_Sleep},
    {"GetTickCount", L_GetTickCount},
    {nullptr, nullptr},
};

} // namespace Sysbind
