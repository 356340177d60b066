/*
 * Builds the XML parameter text of the messages and creates the completion events of the two that
 * a sender can wait on. GetParams of the base class gives an empty text. The overrides hand their
 * name and value pairs to BuildParams, which rebuilds the message's one document and returns its
 * text by value.
 */
#include "engine/messages/Messages.h"

#include "portability/EventUtils.h"

using QVN::EventMgr::CEventUtils;

CMsgBase::CMsgBase(int origin) : m_origin(origin) {}

CMsgBase::~CMsgBase() = default;

std::wstring CMsgBase::GetParams() { return std::wstring(); }

bool CMsgBase::IsUrgent() { return false; }

void CMsgBase::ResetParams()
{
    // Drops what the previous call built; otherwise a second GetParams would add to the old text.
    m_params.SetDoc(L"");
    m_params.AddElem(L"Message");
}

void CMsgBase::AddParam(const wchar_t* name, const std::wstring& value)
{
    m_params.AddChildElem(L"Param");
    m_params.SetChildAttrib(L"Name", name);
    m_params.SetChildAttrib(L"Value", value.c_str());
}

std::wstring CMsgBase::BuildParams(std::initializer_list<std::pair<const wchar_t*, std::wstring>> params)
{
    // Held until the text is copied out, because ResetParams and AddParam change m_params without
    // locking.
    std::lock_guard<std::mutex> lock(m_paramsLock);
    ResetParams();
    for (const auto& param : params)
        AddParam(param.first, param.second);
    return m_params.GetDoc();
}

CMsgLoadActions::CMsgLoadActions(int origin)
    : CMsgBase(origin), m_completionEvent(CBedrockSingleton<CEventUtils>::Instance().createEvent())
{
}

CMsgBinUpdateAvail::CMsgBinUpdateAvail(int origin)
    : CMsgBase(origin), m_completionEvent(CBedrockSingleton<CEventUtils>::Instance().createEvent())
{
}

std::wstring CMsgAgentStartup::GetParams()
{
    return BuildParams({{L"ShutdownReason", std::to_wstring(m_shutdownReason)}});
}

std::wstring CMsgProcessChange::GetParams() { return BuildParams({{L"ProcessName", m_processName}}); }

std::wstring CMsgPowerEvent::GetParams()
{
    // "%i" of the Windows values: both are 32-bit numbers there.
    return BuildParams({{L"WParam", std::to_wstring(static_cast<int>(m_wParam))},
                        {L"LParam", std::to_wstring(static_cast<int>(m_lParam))}});
}

std::wstring CMsgRespChange::GetParams() { return BuildParams({{L"PathName", m_path}, {L"VarName", m_name}}); }
