#pragma once
// Marks what the file request manager exports: the extern "C" functions the
// engine calls (text as wchar_t*) and the classes another deliverable uses.
// Everything else stays hidden. Also the types that cross the flat
// interface: the two callbacks, the status codes and the variable map.
#include <map>
#include <string>

#define HAULMASTER_API __attribute__((visibility("default")))
// Keeps a member of an exported class inside the library: its internal
// helpers and the hooks of its own tests, which reach them through the
// library's objects.
#define HAULMASTER_LOCAL __attribute__((visibility("hidden")))

// A client's status; ConvertStatusEnumToStr gives its text. 10 to 29 are
// busy, 50 to 56 success.
enum HAUL_STATUS : int {
    HAUL_READY = 0,
    HAUL_UNINITIALIZED = 2,
    HAUL_BUSY = 10,
    HAUL_MF_CHK_CRC_IN_PROGRESS = 11,
    HAUL_FILE_DL_IN_PROGRESS = 12,
    HAUL_UPLOAD_IN_PROGRESS = 13,
    HAUL_PUBLISH_IN_PROGRESS = 14,
    HAUL_FAILED = 30,
    HAUL_MF_CHK_CRC_FAILED = 31,
    HAUL_FILE_DL_FAILED = 32,
    HAUL_UPLOAD_FAILED = 33,
    HAUL_PUBLISH_FAILED = 34,
    HAUL_CANCEL_FAILED = 35,
    HAUL_SUCCESS = 50,
    HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS = 51,
    HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS = 52,
    HAUL_DOWNLOAD_AVAILABLE_SUCCESS = 53,
    HAUL_UPLOAD_SUCCESS = 54,
    HAUL_PUBLISH_SUCCESS = 55,
    HAUL_CANCEL_SUCCESS = 56,
};

extern "C" {
// Client id, status, staged-update name (never null). Non-zero: taken.
// Called on a thread of the library's own, never inside an export.
typedef int (*HAULCallBackFunc)(int id, int status, const wchar_t* stagedName);
// Client id; called while a manifest check is prepared, on the thread that
// runs the client's jobs.
typedef void (*HAULPreHeartBeatFunc)(int id);
}

// The variables of SetVariableMap and GetServerVariableMap.
typedef std::map<std::wstring, std::wstring> HAULVariableMap;
