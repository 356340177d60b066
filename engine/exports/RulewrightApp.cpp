// The library's application object: its destructor runs when the library
// is unloaded (dlclose) or the process ends, and lets go of the repository.
#include "engine/Repository2.h"
#include "logging/Logger.h"
#include "portability/BedrockSingleton.h"

#include <atomic>
#include <exception>

namespace {

// The repository let go at unload. It is not deleted: a host thread may
// still be inside it. The pointer keeps it reachable, so that at process
// exit it is not taken for a leak.
std::atomic<CRepository2*> s_releasedRepository{nullptr};

class CRulewrightApp {
public:
    CRulewrightApp() = default;
    CRulewrightApp(const CRulewrightApp&) = delete;
    CRulewrightApp& operator=(const CRulewrightApp&) = delete;

    ~CRulewrightApp()
    {
        try {
            // Only a repository that exists: Instance would make one now.
            QVN::detail::CSingletonSlot& slot = QVN::detail::SingletonSlot(typeid(CRepository2));
            if (auto* repository = static_cast<CRepository2*>(slot.m_pInstance.load(std::memory_order_acquire))) {
                // Subscriptions name destinations of this library's engine:
                // none of them outlives it.
                repository->CleanupCollection();
                s_releasedRepository.store(repository);
                CBedrockSingleton<CRepository2>::ResetInstance();
            }
        } catch (const std::exception& e) {
            Log(e.what());
        } catch (...) {
            Log(nullptr);
        }
    }

private:
    static void Log(const char* what)
    {
        // Made here: the file's other statics may be gone by now.
        CLogger logger("CRulewrightApp");
        QVN_LOG(logger, ERROR, L"[CRulewrightApp::~CRulewrightApp] Unknown error in SingleRepository2::DeleteInstance()."
                                   << (what ? L" " : L"") << (what ? what : ""));
    }
};

CRulewrightApp s_rulewrightApp;

} // namespace
