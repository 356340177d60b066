#pragma once
// An eventfd that wakes a notification thread out of its poll: cancel
// requests and new work.
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Platform {

class CWakeFd {
public:
    CWakeFd() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CWakeFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CWakeFd(const CWakeFd&) = delete;
    CWakeFd& operator=(const CWakeFd&) = delete;

    int Fd() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }

    void Signal()
    {
        const uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(m_fd, &one, sizeof(one));
        } while (n < 0 && errno == EINTR);
    }

    void Drain()
    {
        uint64_t v;
        while (::read(m_fd, &v, sizeof(v)) > 0) {
        }
    }

private:
    int m_fd;
};

} // namespace Platform
