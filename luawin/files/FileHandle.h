#pragma once
// A file opened by CreateFile: its descriptor, what it was opened for, and
// the descriptor that holds its share-mode locks.
#include "luawin/core/HandleTable.h"

#include "platform/fs/Fd.h"

#include <string>

namespace Sysbind {

class CFileHandle : public CFdHandle {
public:
    CFileHandle(int fd, bool canRead, bool canWrite, bool inherit)
        : CFdHandle(HandleKind::File, fd), m_canRead(canRead), m_canWrite(canWrite), m_inherit(inherit) {}
    ~CFileHandle() override;
    bool CanRead() const { return m_canRead; }
    bool CanWrite() const { return m_canWrite; }
    // The handle's security attributes asked for inheritance.
    bool Inheritable() const { return m_inherit; }

    // A second descriptor for the share locks when Fd() cannot take read
    // locks (a write-only open); closed with the handle.
    void SetLockFd(int fd) { m_lockFd = fd; }
    // FILE_FLAG_DELETE_ON_CLOSE: the name in the open folder to unlink when
    // the handle closes (none when `folder` is not valid).
    void SetDeleteOnClose(Platform::CFd folder, std::string name)
    {
        m_deleteFolder = std::move(folder);
        m_deleteName = std::move(name);
    }

private:
    bool m_canRead, m_canWrite, m_inherit;
    int m_lockFd = -1;
    Platform::CFd m_deleteFolder;
    std::string m_deleteName;
};

} // namespace Sysbind
