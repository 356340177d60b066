#pragma once
// The one object of a type per process, created on first use.
//
// Each shared library that instantiates the template compiles its own copy,
// and with hidden visibility its statics would be private to that library.
// The pointer and the creation lock therefore live in a slot that the
// portability library keeps for each type, so every library of the process
// reaches the same object. The slot is keyed by the type's type_info, so a
// library that instantiates the template stays loaded while the process runs.
#include "portability/BedrockApi.h"

#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <typeinfo>

namespace QVN {
namespace detail {

struct CSingletonSlot {
    std::atomic<void*> m_pInstance{nullptr};
    boost::recursive_mutex m_cs;
};

// The slot of one type, created on first request and never freed, so it is
// usable from static initialisers and destructors of any library. Types
// with internal linkage get one slot each even where their names agree.
BEDROCK_API CSingletonSlot& SingletonSlot(const std::type_info& type);

} // namespace detail
} // namespace QVN

template <typename T>
class CBedrockSingleton {
public:
    static T& Instance()
    {
        QVN::detail::CSingletonSlot& slot = Slot();
        if (void* p = slot.m_pInstance.load(std::memory_order_acquire))
            return *static_cast<T*>(p);
        boost::recursive_mutex::scoped_lock lock(slot.m_cs);
        void* p = slot.m_pInstance.load(std::memory_order_relaxed);
        if (!p) {
            p = new T;
            slot.m_pInstance.store(p, std::memory_order_release);
        }
        return *static_cast<T*>(p);
    }

    // The caller makes sure nobody else uses the object or calls Instance
    // at the same time.
    static void DeleteInstance()
    {
        delete static_cast<T*>(Slot().m_pInstance.exchange(nullptr, std::memory_order_acq_rel));
    }

    // Forgets the object without destroying it.
    static void ResetInstance() { Slot().m_pInstance.store(nullptr, std::memory_order_release); }

    CBedrockSingleton& operator=(const CBedrockSingleton&) { return *this; }

private:
    CBedrockSingleton() = default;

    static QVN::detail::CSingletonSlot& Slot()
    {
        // Looked up once per library; the registry hands every library the same slot.
        static QVN::detail::CSingletonSlot& slot = QVN::detail::SingletonSlot(typeid(T));
        return slot;
    }
};
