// The program: its first line names the server URL, one line follows per
// request, a signal ends it with 0, bad arguments with 2 and the usage.
#include "tools/refserver/tests/RefTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <filesystem>

// Runs the server program as a real child process and checks its output, its HTTP replies and its
// exit status. CChild starts it with stdout and stderr on pipes; the tests take stdout line by
// line, send requests with the fixture's Fetch and compare the next line with the request just
// made. Order matters: ReadAllErr kills a child that has not been waited for, so a test that needs
// the program's own exit status calls Wait first.
extern char** environ;

namespace {

// Waits are bounded only so that a broken program cannot hang the run.
constexpr int kWaitMs = 20000;

// Owns one child process and the read ends of its two pipes. m_reaped records that the exit status
// has been collected, after which the pid must not be signalled or waited for again, since the
// system may reuse it.
class CChild {
public:
    explicit CChild(std::vector<std::string> args)
    {
        int out[2], err[2];
        // With O_CLOEXEC the child keeps only the copies that dup2 makes as descriptors 1 and 2,
        // because dup2 clears the flag on a copy. The four originals vanish at exec.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        args.insert(args.begin(), QV_REFSERVER_PROGRAM);
        // The pointers are taken only after the program path went in as argv[0], because the
        // insert may move the strings. They stay valid for the spawn since args is this
        // constructor's own copy.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, QV_REFSERVER_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        // The parent must also give up its write ends here: a pipe reports end of file only when
        // no writer is left, and the loop in ReadAllErr runs until then.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~CChild()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // The next line of stdout; empty when none came in time.
    std::string ReadLine()
    {
        // One deadline covers the whole line, however many reads it takes; output that trickles in
        // does not extend it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            // The buffer is searched before reading, since one read may bring several lines. If
            // "a\nb\n" arrives at once, this call returns "a" and the next returns "b" without
            // touching the pipe.
            const size_t eol = m_buffer.find('\n');
            if (eol != std::string::npos) {
                const std::string line = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{m_out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::string();
            char chunk[4096];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            // At end of file, text without a final line feed stays in the buffer and the caller
            // gets an empty string.
            if (n <= 0)
                return std::string();
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // All of stderr; a child still running is ended first (a read would
    // wait for it forever).
    std::string ReadAllErr()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(m_err, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<size_t>(n));
        return text;
    }
    // The exit status, or -1 when it did not end normally; a child that
    // does not end in time is killed and the test fails.
    int Wait()
    {
        // A status can be collected once only, so a second call gives -1, as does a child that
        // never started.
        if (m_pid <= 0 || m_reaped)
            return -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        int status = 0;
        pid_t got;
        // WNOHANG makes waitpid return 0 while the child runs, so got is still 0 after the loop
        // only if the deadline passed.
        while ((got = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (got == 0) {
            ADD_FAILURE() << "refserver did not end in time";
            ::kill(m_pid, SIGKILL);
            got = ::waitpid(m_pid, &status, 0);
        }
        m_reaped = true;
        if (got != m_pid)
            return -1;
        // Death by a signal counts as -1, which keeps it apart from a program that handles the
        // signal and exits with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Needs a child that started: kill with a pid of -1 would address every process the caller may
    // signal.
    void Signal(int signal) { ::kill(m_pid, signal); }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    bool m_reaped = false;
    // Bytes read from stdout but not yet returned by ReadLine.
    std::string m_buffer;
};

class ProgramTest : public RefTest::CRefTest {};

TEST_F(ProgramTest, ServesUntilASignalAndPrintsEachRequest)
{
    Put("scripts/a.lua", "a");
    // Two runs cover both transports and both signals.
    struct Case {
        const char* what;
        bool http;
        int signal;
    } cases[] = {{"TLS, SIGTERM", false, SIGTERM}, {"HTTP, SIGINT", true, SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tlsDir = Root() + "/program-tls";
        std::vector<std::string> args{"--bundle", m_bundle, "--base-path", "/mgmt"};
        if (c.http)
            args.push_back("--http");
        else
            args.insert(args.end(), {"--tls-dir", tlsDir});
        CChild child(args);
        ASSERT_GT(child.Pid(), 0);
        const std::string first = child.ReadLine();
        const std::string prefix = std::string("refserver listening on ") + (c.http ? "http" : "https") +
                                   "://127.0.0.1:";
        // rfind with position 0 matches only at the start. The streamed text is evaluated only
        // when the assertion fails, so ReadAllErr does not kill the child on the good path.
        ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << child.ReadAllErr();
        const std::string url = first.substr(std::string("refserver listening on ").size());
        EXPECT_EQ(url.substr(url.size() - 5), "/mgmt");
        if (!c.http) {
            EXPECT_TRUE(std::filesystem::exists(tlsDir + "/ca.pem"));
            // Fetch trusts the test CA of the fixture's folder: the program's own goes there.
            std::filesystem::copy_file(tlsDir + "/ca.pem", m_tls + "/ca.pem",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        // What the bundle lacks comes after the first line.
        EXPECT_EQ(child.ReadLine(), "bundle: scripts/a.lua: no action names it; listed without an ActionID");
        // The file holds the single byte "a", so bytes=0-0 covers all of it, and the reply must
        // still be 206 rather than 200.
        EXPECT_EQ(Fetch(url + "/files/scripts/a.lua", "GET", "", {"Range: bytes=0-0"}).status, 206);
        EXPECT_EQ(child.ReadLine(), "GET /mgmt/files/scripts/a.lua file 206");
        EXPECT_EQ(Fetch(url + "/nothing").status, 404);
        EXPECT_EQ(child.ReadLine(), "GET /mgmt/nothing other 404 problem: nothing is served at GET /mgmt/nothing");
        // A decoded line break stays inside its line.
        EXPECT_EQ(Fetch(url + "/files/a%0aGET%20/forged").status, 404);
        // The path is printed as it was sent, with %0a, while the problem text shows the decoded
        // name with the line feed written as the four characters \x0a.
        EXPECT_EQ(child.ReadLine(),
                  "GET /mgmt/files/a%0aGET%20/forged file 404 problem: the manifest lists no file a\\x0aGET /forged");
        child.Signal(c.signal);
        EXPECT_EQ(child.Wait(), 0);
    }
}

TEST_F(ProgramTest, BadArgumentsEndWithTheUsage)
{
    // In order: no bundle, an option without its value, a port above 65535, a port that is no
    // number, two options that exclude each other, and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bundle"},
        {"--bundle", m_bundle, "--port", "70000"},
        {"--bundle", m_bundle, "--port", "http"},
        {"--bundle", m_bundle, "--http", "--tls-dir", Root()},
        {"--bundle", m_bundle, "--verbose"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        CChild child(args);
        // Waiting comes before ReadAllErr, which would otherwise kill the child and lose its
        // status.
        EXPECT_EQ(child.Wait(), 2);
        const std::string err = child.ReadAllErr();
        EXPECT_NE(err.find("refserver: "), std::string::npos) << err;
        EXPECT_NE(err.find("usage: refserver --bundle DIR"), std::string::npos) << err;
    }
    CChild help({"--help"});
    EXPECT_EQ(help.ReadLine().rfind("usage: refserver --bundle DIR", 0), 0u);
    EXPECT_EQ(help.Wait(), 0);
    // These arguments are well formed, so the missing folder gives 1 and not the usage status 2.
    CChild missing({"--bundle", m_bundle + "/missing", "--http"});
    EXPECT_EQ(missing.Wait(), 1);
    EXPECT_NE(missing.ReadAllErr().find("is not a readable folder"), std::string::npos);
}

} // namespace
