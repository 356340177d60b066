// A stand-in for systemctl in the agent-control tests, run through a link
// placed in a test's folder (its state lives beside the link):
//   calls    each call's arguments, one line per call (appended)
//   groups   per call: its pid, its process group and its parent's group
//   exit     the exit code to end with (default 0)
//   host     the dummy host program (a copy of this program under the
//            host's name); "start" runs it unless it runs, "stop" ends it
//   host.pid the running host's pid
//   keep     "stop" leaves the host running
//   nostart  "start" runs no host
//   samepid  "restart" leaves the running host alone
//   late     "start" and "restart" return before the host runs, which
//            runs its program this many milliseconds later
// Run with "--host" it is the dummy host: it waits to be ended (at most
// two minutes, so a failed test leaves nothing behind for long); with
// "--host nodump" it makes itself non-dumpable first.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string g_dir;

std::string At(const char* name) { return g_dir + "/" + name; }

bool Has(const char* name) { return ::access(At(name).c_str(), F_OK) == 0; }

std::string Read(const char* name)
{
    std::string text;
    if (FILE* f = std::fopen(At(name).c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

void Write(const char* name, const std::string& text, const char* mode = "w")
{
    if (FILE* f = std::fopen(At(name).c_str(), mode)) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

void StopHost()
{
    const pid_t pid = static_cast<pid_t>(std::atoi(Read("host.pid").c_str()));
    if (pid <= 0)
        return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0 && ::kill(pid, SIGTERM) == 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    ::unlink(At("host.pid").c_str());
}

// Runs the host detached (its parent becomes the system's reaper) and
// returns once it runs the host program: the pipe closes at its exec.
void StartHost()
{
    // As systemctl does, a running unit is left alone.
    const pid_t running = static_cast<pid_t>(std::atoi(Read("host.pid").c_str()));
    if (running > 0 && ::kill(running, 0) == 0)
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    const std::string host = At("host");
    const std::string pidFile = At("host.pid");
    const int lateMs = Has("late") ? std::atoi(Read("late").c_str()) : -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            ::close(fds[0]);
            if (FILE* f = std::fopen(pidFile.c_str(), "w")) {
                std::fprintf(f, "%d", static_cast<int>(::getpid()));
                std::fclose(f);
            }
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (lateMs > 0)
                ::usleep(static_cast<useconds_t>(lateMs) * 1000);
            ::execl(host.c_str(), host.c_str(), "--host", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char c;
    while (lateMs < 0 && ::read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--host") {
        if (argc > 2 && std::string(argv[2]) == "nodump")
            ::prctl(PR_SET_DUMPABLE, 0);
        ::alarm(120);
        for (;;)
            ::pause();
    }
    const std::string self = argv[0];
    g_dir = self.substr(0, self.rfind('/'));
    std::string call;
    for (int i = 1; i < argc; ++i)
        call += (i > 1 ? " " : "") + std::string(argv[i]);
    Write("calls", call + "\n", "a");
    Write("groups",
          std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + " " +
              std::to_string(::getpgid(::getppid())) + "\n",
          "a");
    const std::string verb = argc > 1 ? argv[1] : "";
    if ((verb == "stop" || verb == "restart") && !Has("keep") && !(verb == "restart" && Has("samepid")))
        StopHost();
    if ((verb == "start" || verb == "restart") && !Has("nostart") && !(verb == "restart" && Has("samepid")))
        StartHost();
    return std::atoi(Read("exit").c_str());
}
