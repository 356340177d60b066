/*
 * Gives the script handlers their argument pops, error messages and data access. A pop reads into
 * a local and hands it over on success alone, so the default the caller set survives a wrong type;
 * otherwise it calls Complain, which writes through the one logger that ThreadLogger keeps.
 */
#include "engine/script/functions/ScriptFunctionLog.h"

#include "dataaccess/DAOFactory.h"
#include "engine/script/ScriptThread.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"

#include <atomic>

namespace ScriptFunctions {

Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

void PushText(ScriptStack& stack, const std::wstring& text)
{
    stack.PushString(text.c_str(), static_cast<int>(text.size()));
}

std::wstring ExceptionText(const std::exception_ptr& error)
{
    try {
        // Rethrowing is how the exception's type is recovered. The pointer must not be null, so
        // callers take it from std::current_exception() inside their catch block.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return Platform::Utf8ToWide(e.what());
    } catch (...) {
        return L"unknown exception";
    }
}

CLogger& ThreadLogger()
{
    static CLogger logger("CScriptThread");
    return logger;
}

void Complain(const CScriptThread* thread, std::wstring_view literal, const Site& site, std::wstring_view extra)
{
    if (!thread)
        return;
    CLogger& logger = ThreadLogger();
    // A relaxed read is enough, as no other data depends on the level; a change made at the same
    // moment may just miss this message.
    if (static_cast<int>(ERROR) > logger.m_logLevel.load(std::memory_order_relaxed))
        return;
    std::wstring text = L"[";
    text += thread->GetThreadName();
    text += literal;
    text += extra;
    logger.LogText(ERROR, text, site.file, site.fileUtf8, site.line);
}

void PopText(const CScriptThread* thread, ScriptStack& stack, std::wstring& out, std::wstring_view literal,
             const Site& site)
{
    std::wstring text;
    int length = 0;
    if (stack.PopString(text, length))
        out = std::move(text);
    else
        Complain(thread, literal, site);
}

void PopText(const CScriptThread* thread, ScriptStack& stack, std::string& out, std::wstring_view literal,
             const Site& site)
{
    std::string text;
    int length = 0;
    if (stack.PopString(text, length)) {
        // Repaired before it is handed over, so names and values reach the local data as valid
        // UTF-8.
        Platform::MakeValidUtf8(text);
        out = std::move(text);
    } else {
        Complain(thread, literal, site);
    }
}

void PopInt(const CScriptThread* thread, ScriptStack& stack, int& out, std::wstring_view literal, const Site& site)
{
    int value = 0;
    if (stack.PopInt(value))
        out = value;
    else
        Complain(thread, literal, site);
}

} // namespace ScriptFunctions
