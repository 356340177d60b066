/*
 * Holds one attribute in memory between its maker and the queue DAO; level, name, value and
 * destination have no setters, while status, mod date and mode can be changed one by one.
 */
#pragma once
// One row of table device_attr_queue: a device attribute waiting to be sent.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

namespace Vaultrow {

class VAULTROW_API CDeviceAttrQueue {
public:
    using Text = QVN::basic_stringex<wchar_t>;

    // The mod date is the local time of construction.
    CDeviceAttrQueue(Text level, Text name, Text value, int status, Text destId, int mode);
    // Keeps the given mod date as it is; one of year 0 becomes the local time when the DAO saves
    // the row.
    CDeviceAttrQueue(Text level, Text name, Text value, int status, QVN::_QvnTM modDate, Text destId, int mode);
    CDeviceAttrQueue(const CDeviceAttrQueue&) = default;
    CDeviceAttrQueue& operator=(const CDeviceAttrQueue&) = default;
    ~CDeviceAttrQueue() = default;

    Text GetLevel() const { return m_level; }
    Text GetName() const { return m_name; }
    Text GetValue() const { return m_value; }
    int GetStatus() const { return m_status; }
    QVN::_QvnTM GetModDate() const { return m_modDate; }
    Text GetDestID() const { return m_destId; }
    int GetMode() const { return m_mode; }

    // The setters change this object only; the stored row stays as it was until a DAO call writes
    // it.
    void SetStatus(int v) { m_status = v; }
    void SetModDate(QVN::_QvnTM v) { m_modDate = v; }
    void SetMode(int v) { m_mode = v; }

private:
    Text m_level;
    Text m_name;
    Text m_value;
    int m_status;
    QVN::_QvnTM m_modDate;
    Text m_destId;
    // Mode 0 is overwrite mode when queued rows are given back, and a NULL mode reads back as 0
    // too.
    int m_mode;
};

} // namespace Vaultrow
