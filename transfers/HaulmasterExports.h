#pragma once
// The flat interface of the file request manager: 40 functions with C
// linkage, and SetAgentBaseFolder and UploadUtf8 at the end. Every function but InitClient,
// TestCallBackFunc, ClearJobLog and SetAgentBaseFolder takes the client id
// first; an unknown id is answered with 0 (null for
// texts) and logged "There is no such client". Texts passed in are copied;
// returned texts belong to the library. Results are 0 or 1 unless noted.
#include "transfers/HaulmasterApi.h"

#include <cstddef>

class CManifestParser;

extern "C" {
HAULMASTER_API int InitClient(int* id);
HAULMASTER_API int UninitClient(int id);
HAULMASTER_API int SetCallBackFunc(int id, HAULCallBackFunc callBack);
HAULMASTER_API int SetPreHeartBeatFunc(int id, HAULPreHeartBeatFunc preHeartBeat);
HAULMASTER_API int TestCallBackFunc();
// A constant text; an empty one for an unknown id.
HAULMASTER_API const wchar_t* ConvertStatusEnumToStr(int id, int status);
HAULMASTER_API int SetCredentials(int id, const wchar_t* userName, const wchar_t* password);
HAULMASTER_API int SetProxyPolicy(int id, int useProxy, int flags, const wchar_t* proxyList,
                                  const wchar_t* bypassList, const wchar_t* userName, const wchar_t* password,
                                  const wchar_t* authType, const wchar_t* domain);
// Writes the status (1 for an unknown id).
HAULMASTER_API int QueryStatus(int id, int* status);
HAULMASTER_API int SetStagingDir(int id, const wchar_t* folder);
HAULMASTER_API int SetRequestContext(int id, const wchar_t* context, int requestType);
HAULMASTER_API int Upload(int id, const wchar_t* url, const wchar_t* contentType, int parse, const wchar_t** data,
                          int dataCount, const wchar_t** files, int fileCount);
HAULMASTER_API int Cancel(int id);
// 0 failed, 1 scheduled, 3 scheduled with a staged update taken up again.
HAULMASTER_API int ScheduleDownload(int id, int interval, const wchar_t* baseURL, const wchar_t* manifestPath,
                                    const wchar_t* newManifestPath, const wchar_t* stagedName);
// A copy owned by the calling thread, valid until its next call; null for an unknown id.
HAULMASTER_API const wchar_t* GetNewManifestCRC(int id);
HAULMASTER_API int IsServerBusy(int id);
HAULMASTER_API int SetVariableMap(int id, HAULVariableMap* variables);
HAULMASTER_API int GetServerVariableMap(int id, HAULVariableMap* variables);
// The client takes ownership of the parser.
HAULMASTER_API int SetManifestParser(int id, CManifestParser* parser);
HAULMASTER_API int DownloadFiles(int id, const wchar_t** sources, const wchar_t** targets, int count);
HAULMASTER_API int DownloadFile(int id, const wchar_t* source, const wchar_t* target);
HAULMASTER_API int ClearJobLog();
HAULMASTER_API int ApplyUpdate(int id, int apply);
HAULMASTER_API int EndApplyUpdate(int id, int type);
HAULMASTER_API int HasBinaryUpdate(int id);
HAULMASTER_API int SetTargetDir(int id, const wchar_t* key, const wchar_t* folder);
HAULMASTER_API int Publish(int id, const wchar_t* url, const wchar_t** names, const wchar_t** files, int count,
                           int parse);
HAULMASTER_API int AddRequestContextPair(int id, const wchar_t* name, const wchar_t* value, int requestType);
HAULMASTER_API int SetSyncFlag(int id, int flag);
HAULMASTER_API int RunSync(int id);
HAULMASTER_API int Rollback(int id);
HAULMASTER_API int IsRollbackAllowed(int id);
HAULMASTER_API int SetAppID(int id, const wchar_t* appId);
HAULMASTER_API int SetGlobalDataDir(int id, const wchar_t* folder);
HAULMASTER_API int SetScheduleDownloadFreq(int id, int ms);
HAULMASTER_API int SetMaxScheduleDownloadFreq(int id, int ms);
HAULMASTER_API int SetTimeOut(int id, int ms);
HAULMASTER_API int SetBaseURL(int id, const wchar_t* url);
HAULMASTER_API int SetFileMediaType(int id, int type);
HAULMASTER_API int SetJobType(int id, int type);

// The agent's base folder (UTF-8, absolute): the library and the libraries
// below it take the agent's folders from it. The engine calls it right after
// each load of the library. 1 when set; 0, logged at ERROR, for a null,
// empty or relative folder.
HAULMASTER_API int SetAgentBaseFolder(const char* base);

// Copies up to `room` next bytes of an upload's data into `buffer`: the
// number copied, 0 at the end, or -1 when the data cannot be given.
typedef long long (*HAULReadFunc)(void* context, char* buffer, size_t room);

// Upload with one data text of `size` bytes of UTF-8, read through `read`
// straight into the request (the caller may let each part go once read),
// posted byte for byte as Upload posts the UTF-8 of a wide text: the body
// is held once by the library and never widened. 0, logged at ERROR, when
// the text cannot be read in full or is not valid UTF-8 (nothing is
// changed then).
HAULMASTER_API int UploadUtf8(int id, const wchar_t* url, const wchar_t* contentType, int parse, HAULReadFunc read,
                              void* context, size_t size, const wchar_t** files, int fileCount);
}

// Every function above, each named once: the engine binds its table of
// them by these names, and the tests check the list against the
// declarations above and the built library's exports.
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
