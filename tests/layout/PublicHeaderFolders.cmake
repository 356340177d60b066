# The folders whose top-level headers are public: what another deliverable
# may include of them (CheckPublicHeaders.cmake) and what must compile
# alone (layout.headers_alone). Common is compiled into the engine.
set(QV_PUBLIC_HEADER_FOLDERS logging portability utilities dataaccess engine Common transfers
                             luawin systray inspection collector)
