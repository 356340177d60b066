#pragma once
// How the update flow's messages reach the router's queue: the real message
// for each kind, and the answer the flow waits on.
#include "Common/HAULDownloadHelper.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"

#include <boost/make_shared.hpp>

#include <memory>

namespace UpdateMessages {

// The router's side of one update message: its completion event and, for
// an update with binaries, whether the router got the engine ready.
class CRouterAnswer : public HAUL::IRouterAnswer {
public:
    CRouterAnswer(boost::shared_ptr<QVN::EventMgr::CEvent> completion, boost::shared_ptr<CMsgBinUpdateAvail> binary)
        : m_completion(std::move(completion)), m_binary(std::move(binary))
    {
    }
    bool Answered() override { return m_completion && m_completion->isSignalled(); }
    bool Succeeded() override { return m_binary && m_binary->IsPaused(); }

private:
    const boost::shared_ptr<QVN::EventMgr::CEvent> m_completion;
    const boost::shared_ptr<CMsgBinUpdateAvail> m_binary;
};

// The update flow's messages come from the download side.
constexpr int kDownloadOrigin = 1;

// Pushes the message of that kind at the back of the queue; null when
// there is no queue or it refused the message.
inline std::shared_ptr<HAUL::IRouterAnswer> PushUpdateMessage(CMsgQueue* queue, HAUL::RouterMessage kind)
{
    if (!queue)
        return nullptr;
    boost::shared_ptr<CMsgBase> message;
    std::shared_ptr<HAUL::IRouterAnswer> answer;
    switch (kind) {
    case HAUL::MSG_BIN_UPDATE_AVAIL: {
        auto binary = boost::make_shared<CMsgBinUpdateAvail>(kDownloadOrigin);
        answer = std::make_shared<CRouterAnswer>(binary->GetCompletionEvent(), binary);
        message = binary;
        break;
    }
    case HAUL::MSG_LOAD_ACTIONS: {
        auto load = boost::make_shared<CMsgLoadActions>(kDownloadOrigin);
        answer = std::make_shared<CRouterAnswer>(load->GetCompletionEvent(), nullptr);
        message = load;
        break;
    }
    case HAUL::MSG_UPDATE_AVAIL: message = boost::make_shared<CMsgUpdateAvail>(kDownloadOrigin); break;
    case HAUL::MSG_NO_UPDATE: message = boost::make_shared<CMsgNoUpdate>(kDownloadOrigin); break;
    }
    if (!answer)
        answer = std::make_shared<CRouterAnswer>(nullptr, nullptr);
    return queue->Push(false, message) == 0 ? answer : nullptr;
}

} // namespace UpdateMessages
