// A new log file must be this writer's own from the moment it exists: another
// writer of the same stem (another appender, another process) that archives
// in the moment between the file's creation and its lock must neither take
// it away nor hold it while records go in.
//
// The moment is reached by standing in for flock(): the test program's
// definition runs a step of the other writer just before the next lock.
#include "logging/impl/Appender.h"
#include "tests/support/LogCapture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::function<void(int fd)> g_beforeNextLock;

int RealFlock(int fd, int operation)
{
    using Fn = int (*)(int, int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation)
{
    if (g_beforeNextLock) {
        const auto step = std::move(g_beforeNextLock);
        g_beforeNextLock = nullptr;
        step(fd);
    }
    return RealFlock(fd, operation);
}

namespace {

using QvTest::CLoggingTest;

CAppenderSettings Settings()
{
    CAppenderSettings s;
    s.name = L"A";
    s.type = L"File";
    s.format = {true, L"PatternFormat", L"%m"};
    s.file.fileName = L"t";
    return s;
}

TEST_F(CLoggingTest, NewLogFileIsNotTakenByAnotherWriterBeforeItIsLocked)
{
    struct Case {
        const char* name;
        std::function<void(CFileAppender& other, int fd, int& held)> step;
    } cases[] = {
        // The other writer compresses and deletes the new file.
        {"archived", [](CFileAppender& other, int, int&) { other.CloseAndArchive(); }},
        // The other writer has locked it to archive it and still holds it.
        {"held", [](CFileAppender&, int fd, int& held) {
             held = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
             RealFlock(held, LOCK_EX);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : Files("t_"))
            ::unlink(Logs(name).c_str());
        CFileAppender other(Settings());
        CFileAppender mine(Settings());
        int held = -1;
        g_beforeNextLock = [&](int fd) { c.step(other, fd, held); };
        mine.Append(L"kept", L"f", 1, L"App.CFoo", INFO);
        g_beforeNextLock = nullptr;

        const std::string path = mine.CurrentPath();
        ASSERT_FALSE(path.empty());
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the open file was taken away";
        if (held >= 0) {
            struct stat heldSt;
            ASSERT_EQ(::fstat(held, &heldSt), 0);
            EXPECT_NE(heldSt.st_ino, st.st_ino) << "writing into a file another writer holds";
            ::close(held);
        }
        mine.Append(L" again", L"f", 1, L"App.CFoo", INFO);
        EXPECT_EQ(QvTest::ReadFileBytes(path), "kept again");
    }
}

} // namespace
