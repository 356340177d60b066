// `Lookglass --headless`'s view on a terminal (a pseudo-terminal) and on a
// pipe: a spinner line while the engine runs, only on the terminal, never
// mixed into the status lines.
#include "inspection/headless/HeadlessView.h"
#include "inspection/tests/LookglassTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

using Lookglass::AnimationScene;

// Where the view writes (`out`) and where the test reads what it wrote.
struct CSink {
    std::FILE* out = nullptr;
    int readFd = -1;

    explicit CSink(bool terminal)
    {
        int writeFd = -1;
        if (terminal) {
            readFd = ::posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(readFd, 0);
            EXPECT_EQ(0, ::grantpt(readFd));
            EXPECT_EQ(0, ::unlockpt(readFd));
            writeFd = ::open(::ptsname(readFd), O_RDWR | O_NOCTTY);
            EXPECT_GE(writeFd, 0);
            // Bytes as written: no "\n" to "\r\n" on the way.
            termios mode{};
            EXPECT_EQ(0, ::tcgetattr(writeFd, &mode));
            ::cfmakeraw(&mode);
            EXPECT_EQ(0, ::tcsetattr(writeFd, TCSANOW, &mode));
        } else {
            int fds[2];
            EXPECT_EQ(0, ::pipe(fds));
            readFd = fds[0];
            writeFd = fds[1];
        }
        ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
        out = ::fdopen(writeFd, "w");
        EXPECT_NE(out, nullptr);
    }
    ~CSink()
    {
        if (out)
            std::fclose(out);
        ::close(readFd);
    }
    // Everything written since the last call.
    std::string Take()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(readFd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            m_seen.append(buffer, static_cast<std::size_t>(got));
        }
        return m_seen;
    }

private:
    std::string m_seen;
};

TEST(HeadlessView, TheSpinnerTurnsOnATerminalOnlyAndNeverMixesIntoTheLines)
{
    QvTest::LookglassApp();
    const std::string lines = "Initializing inspection engine\nPerforming inspection\nInspection complete.\n";
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        CSink sink(terminal);
        {
            Lookglass::CHeadlessView view(sink.out);
            view.ShowLayout(false, false);
            view.AddStatusLine(L"Initializing inspection engine");
            view.PlayAnimation(AnimationScene::Inspecting, L"");
            view.SetProgress(40);
            EXPECT_EQ(terminal, view.IsSpinning());
            if (terminal) {
                // It turns by itself, with the progress.
                EXPECT_TRUE(QvTest::PumpUntil([&] {
                    const std::string seen = sink.Take();
                    return seen.find("| Inspecting 40%") != std::string::npos &&
                           seen.find("/ Inspecting 40%") != std::string::npos;
                }));
            }
            view.AddStatusLine(L"Performing inspection");
            view.StopAnimation();
            EXPECT_FALSE(view.IsSpinning());
            view.AddStatusLine(L"Inspection complete.");
            // The end's scene is no spinner.
            view.PlayAnimation(AnimationScene::Complete, L"");
            EXPECT_FALSE(view.IsSpinning());
        }
        // A terminal hands the bytes on a moment later; they come in order.
        std::string written;
        EXPECT_TRUE(QvTest::PumpUntil([&] {
            written = sink.Take();
            return written.size() >= 21 && written.compare(written.size() - 21, 21, "Inspection complete.\n") == 0;
        })) << written;
        if (!terminal) {
            EXPECT_EQ(lines, written);
            continue;
        }
        // Each status line starts on an erased line, and the spinner leaves
        // nothing else behind (it went with the stop: the last line ends it).
        EXPECT_NE(std::string::npos, written.find("\r\x1b[KPerforming inspection\n")) << written;
        const std::string bare = std::regex_replace(written, std::regex("\r\x1b\\[K([|/\\\\-] Inspecting [0-9]+%)?"), "");
        EXPECT_EQ(lines, bare) << written;
    }
}

} // namespace
