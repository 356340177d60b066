#pragma once
// CBaseTransferClient: the operations of a transfer client as the flat
// exported functions call them (HAULExportFuncs.cpp); CTransferClient is the
// one implementation.
#include "transfers/HaulmasterExports.h"

#include <cstddef>

class CManifestParser;

class CBaseTransferClient {
public:
    virtual ~CBaseTransferClient() = default;
    virtual bool SetCallBackFunc(HAULCallBackFunc callBack) = 0;
    virtual bool SetPreHeartBeatFunc(HAULPreHeartBeatFunc preHeartBeat) = 0;
    virtual int QueryStatus() = 0;
    virtual bool SetProxyPolicy(int useProxy, int flags, const wchar_t* proxyList, const wchar_t* bypassList,
                                const wchar_t* userName, const wchar_t* password, const wchar_t* authType,
                                const wchar_t* domain) = 0;
    virtual int GetId() = 0;
    virtual const wchar_t* ConvertStatusEnumToStr(int status) = 0;
    virtual bool SetCredentials(const wchar_t* userName, const wchar_t* password) = 0;
    virtual bool SetRequestContext(const wchar_t* context, int requestType) = 0;
    virtual bool AddRequestContextPair(const wchar_t* name, const wchar_t* value, int requestType) = 0;
    virtual bool IsServerBusy() = 0;
    virtual bool IsSuccess() = 0;
    virtual bool IsOperationRefused() = 0;
    virtual bool SetStagingDir(const wchar_t* folder) = 0;
    virtual const wchar_t* GetNewManifestCRC() = 0;
    virtual bool Upload(const wchar_t* url, const wchar_t* contentType, int parse, const wchar_t** data, int dataCount,
                        const wchar_t** files, int fileCount) = 0;
    // Upload with one data text of UTF-8, read through `read` (the export
    // UploadUtf8): sent as it is, without a wide copy on either side.
    virtual bool UploadUtf8(const wchar_t* url, const wchar_t* contentType, int parse, HAULReadFunc read, void* context,
                            std::size_t size, const wchar_t** files, int fileCount) = 0;
    virtual bool Publish(const wchar_t* url, const wchar_t** names, const wchar_t** files, int count, int parse) = 0;
    virtual bool Cancel() = 0;
    virtual int ScheduleDownload(int interval, const wchar_t* baseURL, const wchar_t* manifestPath,
                                 const wchar_t* manifestCRC, const wchar_t* newManifestPath,
                                 const wchar_t* stagedName) = 0;
    virtual bool DownloadFiles(const wchar_t** sources, const wchar_t** targets, int count) = 0;
    virtual bool SetTargetDir(const wchar_t* key, const wchar_t* folder) = 0;
    virtual bool ApplyUpdate(int apply) = 0;
    virtual bool EndApplyUpdate(int type) = 0;
    virtual bool HasBinaryUpdate() = 0;
    virtual bool Shutdown() = 0;
    virtual void SetVariableMap(const HAULVariableMap& variables) = 0;
    virtual void GetServerVariableMap(HAULVariableMap* variables) = 0;
    virtual void SetManifestParser(CManifestParser* parser) = 0;
    virtual bool SetSyncFlag(int flag) = 0;
    virtual bool RunSync() = 0;
    virtual bool Rollback() = 0;
    virtual bool IsRollbackAllowed() = 0;
    virtual bool SetAppID(const wchar_t* id) = 0;
    virtual bool SetBaseURL(const wchar_t* url) = 0;
    virtual bool SetFileMediaType(int type) = 0;
    virtual bool SetJobType(int type) = 0;
    virtual bool SetGlobalDataDir(const wchar_t* folder) = 0;
    virtual int SetScheduleDownloadFreq(int ms) = 0;
    virtual int SetMaxScheduleDownloadFreq(int ms) = 0;
    virtual int SetTimeOut(int ms) = 0;
};
