#include "portability/BedrockSingleton.h"

#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace QVN {
namespace detail {

namespace {

struct CSlotRegistry {
    std::mutex m_lock;
    // type_index compares the mangled names of types with external linkage,
    // which agree across libraries, and the type_info objects themselves for
    // types with internal linkage, which may share a name but not a type.
    std::unordered_map<std::type_index, CSingletonSlot*> m_slots;
};

CSlotRegistry& Registry()
{
    // Never destroyed: singletons outlive static destruction.
    static CSlotRegistry* registry = new CSlotRegistry;
    return *registry;
}

} // namespace

CSingletonSlot& SingletonSlot(const std::type_info& type)
{
    CSlotRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.m_lock);
    CSingletonSlot*& slot = registry.m_slots[std::type_index(type)];
    if (!slot)
        slot = new CSingletonSlot;
    return *slot;
}

} // namespace detail
} // namespace QVN
