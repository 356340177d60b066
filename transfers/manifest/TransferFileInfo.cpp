#include "transfers/TransferFileInfo.h"

#include "transfers/requests/ActionType.h"

void CTransferFileInfo::SetActionType(const std::wstring& name)
{
    m_strActionType = name;
    m_nActionType = ActionTypeFromName(name);
}

std::wstring CTransferFileInfo::GetKey() const
{
    return m_strTarget.empty() ? m_strSrc + m_strDst : m_strTarget;
}
