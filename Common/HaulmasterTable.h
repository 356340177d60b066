#pragma once
// The file request manager's exports as one table of typed function
// pointers, bound by name once when the library is loaded: one entry for
// each name of QV_HAULMASTER_EXPORTS. Each entry has the type of its
// declaration in HaulmasterExports.h, so an export whose signature changes
// no longer compiles here. An export the loaded library lacks is a null
// entry: callers check it where they use it.
#include "transfers/HaulmasterExports.h"

struct CHaulmasterExports {
#define QV_HAULMASTER_ENTRY(name) decltype(&::name) name = nullptr;
    QV_HAULMASTER_EXPORTS(QV_HAULMASTER_ENTRY)
#undef QV_HAULMASTER_ENTRY

    // Binds every entry from a library opened with dlopen.
    void BindFrom(void* module);
};
