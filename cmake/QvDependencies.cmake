# Every outside library the deliverables use, found once. All come from
# Debian packages (tools/install-deps.sh).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system date_time chrono regex)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(DUKTAPE REQUIRED IMPORTED_TARGET duktape)
pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(NLGENL REQUIRED IMPORTED_TARGET libnl-genl-3.0)
pkg_check_modules(KMOD REQUIRED IMPORTED_TARGET libkmod)
find_library(PAM_LIBRARY pam REQUIRED)
# The collector dialog and the tray (Qt 6 Widgets; the tray's D-Bus server,
# its web views and the X server's windows through EWMH; its simulated
# clicks through the XTEST extension).
find_package(Qt6 REQUIRED COMPONENTS Widgets DBus Quick WebEngineWidgets)
pkg_check_modules(XCB_EWMH REQUIRED IMPORTED_TARGET xcb-ewmh xcb)
pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
