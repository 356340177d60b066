#pragma once
// The file request manager's exports as one table of typed function
// pointers, bound by name once when the library is loaded. Each entry has
// the type of its declaration in HaulmasterExports.h, so an export whose
// signature changes no longer compiles here. An export the loaded library
// lacks is a null entry: callers check it where they use it.
#include "transfers/HaulmasterExports.h"

// Every export, each named once: the table's members and the names bound.
#define QV_HAULMASTER_EXPORTS(X)                                                                                       \
    X(InitClient)                                                                                                      \
    X(UninitClient)                                                                                                    \
    X(SetCallBackFunc)                                                                                                 \
    X(SetPreHeartBeatFunc)                                                                                             \
    X(TestCallBackFunc)                                                                                                \
    X(ConvertStatusEnumToStr)                                                                                          \
    X(SetCredentials)                                                                                                  \
    X(SetProxyPolicy)                                                                                                  \
    X(QueryStatus)                                                                                                     \
    X(SetStagingDir)                                                                                                   \
    X(SetRequestContext)                                                                                               \
    X(Upload)                                                                                                          \
    X(Cancel)                                                                                                          \
    X(ScheduleDownload)                                                                                                \
    X(GetNewManifestCRC)                                                                                               \
    X(IsServerBusy)                                                                                                    \
    X(SetVariableMap)                                                                                                  \
    X(GetServerVariableMap)                                                                                            \
    X(SetManifestParser)                                                                                               \
    X(DownloadFiles)                                                                                                   \
    X(DownloadFile)                                                                                                    \
    X(ClearJobLog)                                                                                                     \
    X(ApplyUpdate)                                                                                                     \
    X(EndApplyUpdate)                                                                                                  \
    X(HasBinaryUpdate)                                                                                                 \
    X(SetTargetDir)                                                                                                    \
    X(Publish)                                                                                                         \
    X(AddRequestContextPair)                                                                                           \
    X(SetSyncFlag)                                                                                                     \
    X(RunSync)                                                                                                         \
    X(Rollback)                                                                                                        \
    X(IsRollbackAllowed)                                                                                               \
    X(SetAppID)                                                                                                        \
    X(SetGlobalDataDir)                                                                                                \
    X(SetScheduleDownloadFreq)                                                                                         \
    X(SetMaxScheduleDownloadFreq)                                                                                      \
    X(SetTimeOut)                                                                                                      \
    X(SetBaseURL)                                                                                                      \
    X(SetFileMediaType)                                                                                                \
    X(SetJobType)                                                                                                      \
    X(SetAgentBaseFolder)                                                                                              \
    X(UploadUtf8)

struct CHaulmasterExports {
#define QV_HAULMASTER_ENTRY(name) decltype(&::name) name = nullptr;
    QV_HAULMASTER_EXPORTS(QV_HAULMASTER_ENTRY)
#undef QV_HAULMASTER_ENTRY

    // Binds every entry from a library opened with dlopen.
    void BindFrom(void* module);
};
