#pragma once
// What the file-request code needs of the engine it is compiled into: the
// agent's folders, the repository's values and policies, and a way to stop
// the engine. Declared here and implemented by the engine, so the engine
// depends on this folder and never the other way round.
#include "platform/product/AgentFolders.h"

#include <string>

class IEngineServices {
public:
    virtual ~IEngineServices() = default;

    // The agent's folders as the host gave them to the engine.
    virtual Platform::CAgentFolders AgentFolders() = 0;
    // The repository's value at path/name; empty when there is none.
    virtual std::wstring RepositoryValue(const std::wstring& path, const std::wstring& name) = 0;
    // The policy's whole level as XML ("<... ><data name= value=/>..."); empty
    // when there is no such policy.
    virtual std::wstring PolicyLevel(const std::wstring& policy) = 0;
    // A policy value as text, or the default when it is not set.
    virtual std::wstring PolicyText(const std::wstring& policy, const std::wstring& key,
                                    const std::wstring& defaultValue) = 0;
    // A policy value as a number, or the default when it is not set.
    virtual int PolicyNumber(const std::wstring& policy, const std::wstring& key, int defaultValue) = 0;
    // Asks the host to stop the engine.
    virtual void ShutDown() = 0;
};

namespace CommonServices {
// The engine hands its services in once, as its library is loaded; tests
// may hand their own for a while. Not owned. Returns the services handed
// before (null: none), for a test to hand them back.
IEngineServices* UseEngine(IEngineServices* services);
// The services handed in. Before any were, a stand-in answers: no values,
// the defaults, and no stop, each call logged as an error.
IEngineServices& Engine();
} // namespace CommonServices
