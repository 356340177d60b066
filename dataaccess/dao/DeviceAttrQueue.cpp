/*
 * Fills an attribute record; the constructor without a date delegates to the one with it, passing
 * the current local time, so the members are set in one place only.
 */
#include "dataaccess/DeviceAttrQueue.h"

namespace Vaultrow {

CDeviceAttrQueue::CDeviceAttrQueue(Text level, Text name, Text value, int status, Text destId, int mode)
    : CDeviceAttrQueue(level, name, value, status, QVN::CQvnTime::GetLocalTime().GetTM(), destId, mode)
{
}

CDeviceAttrQueue::CDeviceAttrQueue(Text level, Text name, Text value, int status, QVN::_QvnTM modDate, Text destId,
                                   int mode)
    : m_level(level), m_name(name), m_value(value), m_status(status), m_modDate(modDate), m_destId(destId),
      m_mode(mode)
{
}

} // namespace Vaultrow
