// The display check run before Qt starts, against real sockets in a
// temporary runtime folder and the variables Qt reads.
#include "platform/session/DisplayProbe.h"
#include "tests/support/TempRoot.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One row of the table: the surroundings to set up and the exact text WhyNoDisplay must return for
// them. An empty `why` means that a window can be shown.
struct DisplayCase {
    const char* platform;    // QT_QPA_PLATFORM; null: unset
    const char* display;     // DISPLAY; null: unset
    const char* wayland;     // WAYLAND_DISPLAY; null: unset
    const char* sessionType; // XDG_SESSION_TYPE; null: unset
    const char* socket;      // a listening socket of this name in XDG_RUNTIME_DIR; null: none
    std::string why;
};

// Keeps the variables a test changes and puts them back.
class CSavedEnvironment {
public:
    // Keeps the name pointers without copying the text, so the names must outlive this object, as
    // string literals do.
    explicit CSavedEnvironment(std::vector<const char*> names) : m_names(std::move(names))
    {
        for (const char* name : m_names) {
            const char* value = std::getenv(name);
            // The flag tells an unset variable from one set to an empty string; the destructor
            // unsets the first and sets the second. Values are stored in the order of the names,
            // so one index serves both vectors.
            m_values.emplace_back(value != nullptr, value ? value : "");
        }
    }
    ~CSavedEnvironment()
    {
        for (std::size_t i = 0; i < m_names.size(); ++i)
            m_values[i].first ? ::setenv(m_names[i], m_values[i].second.c_str(), 1) : ::unsetenv(m_names[i]);
    }

private:
    std::vector<const char*> m_names;
    std::vector<std::pair<bool, std::string>> m_values;
};

void SetOrUnset(const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); }

class DisplayProbe : public QvTest::CTempRootTest {};

TEST_F(DisplayProbe, WhyNoDisplayNamesWhatIsMissing)
{
    // Declared first so that the variables are put back however the test ends: a failed ASSERT
    // returns from the function, and the destructor still runs. A variable that the loop starts to
    // set belongs in this list too.
    const CSavedEnvironment saved({"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR"});
    const std::string noDisplay = "no graphical display is named (DISPLAY is not set)";
    // Rows without a platform show the fall-through: with a Wayland session but no socket,
    // WhyNoDisplay goes on to the X check, finds DISPLAY empty and names that variable, not the
    // Wayland one.
    const DisplayCase cases[] = {
        {"offscreen", nullptr, nullptr, nullptr, nullptr, ""},
        {nullptr, nullptr, nullptr, nullptr, nullptr, noDisplay},
        {"xcb", nullptr, nullptr, nullptr, nullptr, noDisplay},
        {"xcb", ":4711", nullptr, nullptr, nullptr, "the X display :4711 cannot be reached"},
        {"wayland", nullptr, nullptr, nullptr, nullptr, "no Wayland display is named (WAYLAND_DISPLAY is not set)"},
        // The Wayland client's default socket.
        {"wayland", nullptr, nullptr, nullptr, "wayland-0", ""},
        {"wayland", nullptr, "wayland-7", nullptr, "wayland-0", "the Wayland display wayland-7 cannot be reached"},
        {"wayland", nullptr, "wayland-7", nullptr, "wayland-7", ""},
        // A Wayland-only session needs no DISPLAY.
        {nullptr, nullptr, "wayland-7", "wayland", "wayland-7", ""},
        {nullptr, nullptr, nullptr, "wayland", "wayland-0", ""},
        {nullptr, nullptr, "wayland-7", "wayland", nullptr, noDisplay},
        {nullptr, nullptr, nullptr, "x11", "wayland-0", noDisplay},
        // X asked for by name stays X.
        {"xcb", nullptr, "wayland-7", "wayland", "wayland-7", noDisplay},
    };
    int index = 0;
    for (const DisplayCase& c : cases) {
        // A folder for each row, because closing a bound socket does not remove its file: a
        // "wayland-0" left by one row would otherwise be found by the next.
        const std::string runtime = Root() + "/run" + std::to_string(index++);
        ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
        int listener = -1;
        if (c.socket) {
            listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(listener, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = runtime + "/" + c.socket;
            // Strictly less leaves room for the terminator, which the zero-initialised address
            // already holds, as the copy brings none.
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::copy(path.begin(), path.end(), address.sun_path);
            // bind creates the socket file that the probe looks for. The probe only checks the
            // file's type and does not connect, so nothing here has to accept.
            ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
            ASSERT_EQ(0, ::listen(listener, 1));
        }
        // Both kinds of value are applied in each row, so nothing set for an earlier row stays in
        // force. The probe reads the environment anew at each call, which lets one process run the
        // whole table.
        SetOrUnset("QT_QPA_PLATFORM", c.platform);
        SetOrUnset("DISPLAY", c.display);
        SetOrUnset("WAYLAND_DISPLAY", c.wayland);
        SetOrUnset("XDG_SESSION_TYPE", c.sessionType);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // EXPECT rather than ASSERT lets the later rows run and the listener be closed after a
        // mismatch. The streamed values identify the row, since all rows share this statement.
        EXPECT_EQ(c.why, Platform::WhyNoDisplay())
            << (c.platform ? c.platform : "-") << " " << (c.wayland ? c.wayland : "-") << " "
            << (c.sessionType ? c.sessionType : "-") << " " << (c.socket ? c.socket : "-");
        if (listener >= 0)
            ::close(listener);
    }
}

} // namespace
