#pragma once
// Subscribers of one kind of event by name: each name holds one connection
// on the event's signal. The owner keeps the signal and fires it.
// g++ 12 misreads the empty group key of an ungrouped connection as
// uninitialised inside the signal's connect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#pragma GCC diagnostic pop
#include <boost/thread/recursive_mutex.hpp>

#include <cstddef>
#include <map>
#include <string>

namespace UTILS {

template <typename Signal>
class NotifyRegistry {
public:
    using slot_type = typename Signal::slot_type;

    NotifyRegistry() = default;
    NotifyRegistry(const NotifyRegistry&) = delete;
    NotifyRegistry& operator=(const NotifyRegistry&) = delete;

    // False when the name is taken: the earlier callback stays, the new one
    // is not connected. Names are case-sensitive.
    bool Register(const std::wstring& name, Signal& signal, const slot_type& callback)
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        if (m_connections.count(name))
            return false;
        m_connections.emplace(name, signal.connect(callback));
        return true;
    }

    void Unregister(const std::wstring& name)
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        auto it = m_connections.find(name);
        if (it == m_connections.end())
            return;
        it->second.disconnect();
        m_connections.erase(it);
    }

    std::size_t Count() const
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        return m_connections.size();
    }

private:
    mutable boost::recursive_mutex m_mutex;
    std::map<std::wstring, boost::signals2::connection> m_connections;
};

} // namespace UTILS
