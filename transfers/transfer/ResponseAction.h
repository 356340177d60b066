#pragma once
// CResponseAction: a reply handler of a job. The transfer layer hands a
// finished transfer's reply values ("RESPONSE", "HEADER", "ERROR",
// "STATUS_CODE") and its state; false turns a successful transfer into a
// failed one. The client's handlers derive from it.
#include <map>
#include <string>

class CResponseAction {
public:
    virtual ~CResponseAction() = default;
    CResponseAction(const CResponseAction&) = delete;
    CResponseAction& operator=(const CResponseAction&) = delete;

    virtual bool Process(const std::map<std::wstring, std::wstring>& values, int state) = 0;
    virtual bool IsEnabled() { return true; }

protected:
    CResponseAction() = default;
};
