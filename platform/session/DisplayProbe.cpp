#include "platform/session/DisplayProbe.h"

#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>

namespace Platform {

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Whether the X server answers, through the xcb library that Qt's X
// plug-in loads anyway (no build dependency for one probe).
bool XDisplayAnswers()
{
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb)
        return false;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool answers = false;
    if (connect && hasError && disconnect) {
        void* connection = connect(nullptr, nullptr);
        answers = connection && hasError(connection) == 0;
        if (connection)
            disconnect(connection);
    }
    // Stays loaded: Qt's plug-in uses it next.
    return answers;
}

// The compositor's socket the Wayland client library connects to:
// WAYLAND_DISPLAY (absolute, or below XDG_RUNTIME_DIR), "wayland-0" when
// unset. Empty when there is no such socket.
std::string WaylandSocket()
{
    std::string name = Env("WAYLAND_DISPLAY");
    if (name.empty())
        name = "wayland-0";
    std::string path = name;
    if (name[0] != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return std::string();
        path = runtime + "/" + name;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? path : std::string();
}

// Qt chooses Wayland by itself in a Wayland session.
bool IsWaylandSession() { return !Env("WAYLAND_DISPLAY").empty() || Env("XDG_SESSION_TYPE") == "wayland"; }

} // namespace

std::string WhyNoDisplay()
{
    std::string platform = Env("QT_QPA_PLATFORM");
    platform = platform.substr(0, platform.find_first_of(";:"));
    if (platform == "wayland") {
        if (!WaylandSocket().empty())
            return std::string();
        const std::string named = Env("WAYLAND_DISPLAY");
        return named.empty() ? "no Wayland display is named (WAYLAND_DISPLAY is not set)"
                             : "the Wayland display " + named + " cannot be reached";
    }
    if (!platform.empty() && platform != "xcb")
        return std::string();
    if (platform.empty() && IsWaylandSession() && !WaylandSocket().empty())
        return std::string();
    const std::string display = Env("DISPLAY");
    if (display.empty())
        return "no graphical display is named (DISPLAY is not set)";
    if (!XDisplayAnswers())
        return "the X display " + display + " cannot be reached";
    return std::string();
}

} // namespace Platform
