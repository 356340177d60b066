// What the router does with the messages taken from its queue: the
// notifications published to every engine thread are logged (a logon also
// refreshes the user's entries of the request context), and its own repair
// request reloads the production stage.
#include "engine/router/Router.h"

#include "Common/RequestContext.h"
#include "engine/messages/Messages.h"
#include "logging/Logger.h"

namespace {

CLogger& Log()
{
    static CLogger logger("CRouter");
    return logger;
}

template <typename T>
bool Is(const boost::shared_ptr<CMsgBase>& message)
{
    return dynamic_cast<T*>(message.get()) != nullptr;
}

} // namespace

void CRouter::ProcessMsg(const boost::shared_ptr<CMsgBase>& message)
{
    QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Received msg");
    if (!message)
        return;
    // One chain: the first class that matches is handled.
    if (Is<CMsgFixProdActions>(message)) {
        LoadActions(L"production");
    } else if (Is<CMsgIPAddrChange>(message)) {
        QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Receiving IP Addr Change Notification");
    } else if (const auto* logon = dynamic_cast<const CMsgLogon*>(message.get())) {
        QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Receiving Logon Notification");
        if (logon->IsLogon()) {
            QVN_LOG(Log(), INFO, L"[Router::ProcessMsg] Processing Logon Notification");
            UpdateUserData();
        }
    } else if (Is<CMsgAgentStartup>(message)) {
        QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Agent Startup Notification");
    } else if (Is<CMsgProcessChange>(message)) {
        QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Process Change Notification");
    } else if (Is<CMsgPowerEvent>(message)) {
        QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Power Event Notification");
    } else {
        CTracer trace(Log(), L"_T(\"[CRouter::ProcessMsg] Not processing msg\")", __FILE__, __LINE__);
    }
}
