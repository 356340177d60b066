/*
 * Prepares descriptors and signals around a fork: the parent makes its report pipe, and the child
 * resets its signals and flags what it inherited, leaving 0 to 2 open, so that execve closes the
 * rest.
 */
#include "platform/process/ChildSetup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace Platform {

int MakeCloexecPipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2)
            continue;
        // F_DUPFD_CLOEXEC takes the lowest free number from 3 up, so an end at 0 may land on 5.
        // errno is kept at once because close may change it.
        const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        const int err = errno;
        ::close(fds[i]);
        fds[i] = moved;
        if (moved < 0) {
            ::close(fds[1 - i]);
            return err;
        }
    }
    return 0;
}

void ResetSignalsInChild()
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);
}

void MarkAllCloseOnExec()
{
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11: one by one, up to a sane bound.
    const long max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < max; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

} // namespace Platform
