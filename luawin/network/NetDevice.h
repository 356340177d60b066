#pragma once
// "\\.\<interface>": the device a script opens with CreateFile to ask a
// network link's Wi-Fi state. CreateFile hands such names here.
#include "luawin/core/HandleTable.h"

#include <lua.hpp>

#include <cstddef>
#include <string>

namespace Sysbind {

class CNetDeviceHandle : public CHandleObject {
public:
    CNetDeviceHandle(std::string name, int ifindex)
        : CHandleObject(HandleKind::NetDevice), m_name(std::move(name)), m_ifindex(ifindex) {}
    const std::string& Name() const { return m_name; }
    int IfIndex() const { return m_ifindex; }

private:
    std::string m_name;
    int m_ifindex;
};

// A name of the device namespace ("\\.\" and more).
bool IsNetDeviceName(const char* raw, std::size_t len);
// Opens the link named after the prefix and pushes its handle, or -1 with
// ERROR_FILE_NOT_FOUND when the link does not exist; returns 1.
int OpenNetDevice(lua_State* L, const char* raw, std::size_t len);

} // namespace Sysbind
