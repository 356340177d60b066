// Random REPOSITORY_CHANGE mapping values: the split gives back the value
// ("path|name" or the path alone), and a change of exactly that path and
// name matches the mapping while a change with no name matches only a
// value without a name part.
#include "engine/scheduler/EventParams.h"
#include "platform/text/Utf.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using QvFuzz::Check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring value = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    std::wstring path, name;
    SchedulerEvents::SplitRepositoryValue(value, path, name);

    const std::wstring::size_type bar = value.rfind(L'|');
    const bool withName = bar != std::wstring::npos && bar > 0;
    if (withName) {
        Check(path + L"|" + name == value);
        Check(path.size() == bar);
        Check(!SchedulerEvents::RepositoryChangeMatches(value, path, L""));
        if (!name.empty())
            Check(SchedulerEvents::RepositoryChangeMatches(value, path, name));
    } else {
        Check(path == value && name.empty());
        // A value without a name part matches its path whatever the name.
        Check(SchedulerEvents::RepositoryChangeMatches(value, value, L""));
        Check(SchedulerEvents::RepositoryChangeMatches(value, value, L"any"));
    }
    return 0;
}
