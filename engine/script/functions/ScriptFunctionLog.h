#pragma once
// What every script function shares: its messages ("[" + the thread's name
// + a literal that begins with a blank, at ERROR through the logger of
// CScriptThread) and its argument pops, which write the argument's message
// when the value has the wrong type and leave that value on the stack, so
// the next pop meets it.
#include "engine/script/ScriptHost.h"
#include "logging/Logger.h"

#include <exception>
#include <string>
#include <string_view>

class CScriptThread;
namespace Vaultrow {
class CDAOFactory;
}

namespace ScriptFunctions {

// The thread that registered the handler.
inline CScriptThread* Thread(void* owner) { return static_cast<CScriptThread*>(owner); }

// Pushes the whole text, embedded zeros included.
void PushText(ScriptStack& stack, const std::wstring& text);

Vaultrow::CDAOFactory& Factory();

// A data access failure must not unwind through the interpreter: its text
// goes into the handler's message and the handler carries on.
std::wstring ExceptionText(const std::exception_ptr& error);

// The static logger named "CScriptThread".
CLogger& ThreadLogger();

// The handler's source position, carried with its messages.
struct Site {
    const wchar_t* file;
    const char* fileUtf8;
    int line;
};
#define QV_SCRIPT_SITE (::ScriptFunctions::Site{QVN_LOG_WIDEN(__FILE__), __FILE__, __LINE__})

// "[" + name + literal + extra at ERROR, composed only when the logger
// admits ERROR. Without a thread nothing is written.
void Complain(const CScriptThread* thread, std::wstring_view literal, const Site& site,
              std::wstring_view extra = {});

// Text (numbers in Lua's text form) into out; on a wrong type the literal
// is written and out keeps its default.
void PopText(const CScriptThread* thread, ScriptStack& stack, std::wstring& out, std::wstring_view literal,
             const Site& site);
// PopText in UTF-8, for text that may be large: bad sequences become
// U+FFFD as widening makes them, and nothing is widened.
void PopText(const CScriptThread* thread, ScriptStack& stack, std::string& out, std::wstring_view literal,
             const Site& site);
// A number or a numeric string into out; on a wrong type as PopText.
void PopInt(const CScriptThread* thread, ScriptStack& stack, int& out, std::wstring_view literal, const Site& site);

} // namespace ScriptFunctions
