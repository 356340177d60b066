#pragma once
// The base of the executors that a request walks its files with: posts call
// ExecutePostFile once per file, download requests Execute once per record.
#include <string>

class CTransferFileInfo;

class CActionExecutorBase {
public:
    virtual ~CActionExecutorBase() = default;
    virtual bool ExecutePostFile(const std::wstring& path, const std::wstring& partName)
    {
        (void)path;
        (void)partName;
        return true;
    }
    // Asked before a record's action; every executor here agrees.
    virtual bool CanExecute(CTransferFileInfo* record)
    {
        (void)record;
        return true;
    }
    virtual bool Execute(CTransferFileInfo* record) = 0;
};
