#pragma once
// The engine's messages: small objects a sender creates and the queues of
// the router, the scheduler and the script threads pass on by shared
// pointer. A receiver tells them apart by their class and ignores the rest.
#include "platform/xml/Markup.h"
#include "portability/Event.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

class CMsgBase {
public:
    // origin: who sent it (the router uses 4, the download side 1); 0 unless a sender says.
    explicit CMsgBase(int origin = 0);
    virtual ~CMsgBase();
    CMsgBase(const CMsgBase&) = delete;
    CMsgBase& operator=(const CMsgBase&) = delete;

    // The parameters as XML: a root "Message" holding one "Param" (attributes
    // "Name", "Value") per parameter; empty for a message without any.
    virtual std::wstring GetParams();
    // An urgent message goes to the front of a queue.
    virtual bool IsUrgent();
    int GetOrigin() const { return m_origin; }

protected:
    // Empties the document to its root "Message".
    void ResetParams();
    void AddParam(const wchar_t* name, const std::wstring& value);
    // ResetParams, one AddParam per pair in order, then the document's text.
    // One published message reaches receivers on several threads, so the
    // document is built under a lock.
    std::wstring BuildParams(std::initializer_list<std::pair<const wchar_t*, std::wstring>> params);

    CMarkup m_params;

private:
    std::mutex m_paramsLock;
    const int m_origin;
};

// The router loads the actions of an update just applied; the sender may
// wait on the completion event, which the router sets when it is done.
class CMsgLoadActions : public CMsgBase {
public:
    explicit CMsgLoadActions(int origin = 0);
    boost::shared_ptr<QVN::EventMgr::CEvent> GetCompletionEvent() const { return m_completionEvent; }

private:
    boost::shared_ptr<QVN::EventMgr::CEvent> m_completionEvent;
};

// A check found nothing new, or the update was not done.
class CMsgNoUpdate : public CMsgBase {
public:
    explicit CMsgNoUpdate(int origin = 0) : CMsgBase(origin) {}
};

// A staged update holds program files. The router sets the paused flag
// (scheduler and script threads could be paused for it) before it sets the
// completion event; the sender reads the flag only after that.
class CMsgBinUpdateAvail : public CMsgBase {
public:
    explicit CMsgBinUpdateAvail(int origin = 0);
    boost::shared_ptr<QVN::EventMgr::CEvent> GetCompletionEvent() const { return m_completionEvent; }
    void SetPaused(bool paused) { m_paused.store(paused); }
    bool IsPaused() const { return m_paused.load(); }

private:
    boost::shared_ptr<QVN::EventMgr::CEvent> m_completionEvent;
    std::atomic<bool> m_paused{false};
};

// A staged update without program files.
class CMsgUpdateAvail : public CMsgBase {
public:
    explicit CMsgUpdateAvail(int origin = 0) : CMsgBase(origin) {}
};

// The router reloads the production stage (sent to itself).
class CMsgFixProdActions : public CMsgBase {
public:
    explicit CMsgFixProdActions(int origin = 0) : CMsgBase(origin) {}
};

// Policies changed.
class CMsgPolicyChg : public CMsgBase {
public:
    explicit CMsgPolicyChg(int origin = 0) : CMsgBase(origin) {}
};

class CMsgIPAddrChange : public CMsgBase {
public:
    explicit CMsgIPAddrChange(int origin = 0) : CMsgBase(origin) {}
};

// true: a user logged on; false: logged off.
class CMsgLogon : public CMsgBase {
public:
    explicit CMsgLogon(bool logon, int origin = 0) : CMsgBase(origin), m_logon(logon) {}
    bool IsLogon() const { return m_logon; }

private:
    const bool m_logon;
};

// The engine started; carries the SHUTDOWN_REASON stored at the previous stop.
class CMsgAgentStartup : public CMsgBase {
public:
    explicit CMsgAgentStartup(int shutdownReason, int origin = 0) : CMsgBase(origin), m_shutdownReason(shutdownReason) {}
    int GetShutdownReason() const { return m_shutdownReason; }
    std::wstring GetParams() override;

private:
    const int m_shutdownReason;
};

class CMsgProcessChange : public CMsgBase {
public:
    static constexpr int PROCESS_CREATED = 0;
    static constexpr int PROCESS_DELETED = 1;

    CMsgProcessChange(int kind, std::wstring processName, int origin = 0)
        : CMsgBase(origin), m_kind(kind), m_processName(std::move(processName)) {}
    int GetKind() const { return m_kind; }
    const std::wstring& GetProcessName() const { return m_processName; }
    std::wstring GetParams() override;

private:
    const int m_kind;
    const std::wstring m_processName;
};

// A power broadcast; urgent once marked so (a resume).
class CMsgPowerEvent : public CMsgBase {
public:
    CMsgPowerEvent(unsigned int wParam, long lParam, int origin = 0)
        : CMsgBase(origin), m_wParam(wParam), m_lParam(lParam) {}
    unsigned int GetWParam() const { return m_wParam; }
    long GetLParam() const { return m_lParam; }
    void SetUrgent(bool urgent) { m_urgent.store(urgent); }
    bool IsUrgent() override { return m_urgent.load(); }
    std::wstring GetParams() override;

private:
    const unsigned int m_wParam;
    const long m_lParam;
    std::atomic<bool> m_urgent{false};
};

// Run actions now: an action id, an SQL LIKE pattern, or "%" for all.
class CMsgRunNow : public CMsgBase {
public:
    CMsgRunNow(int origin, std::wstring actionId) : CMsgBase(origin), m_actionId(std::move(actionId)) {}
    const std::wstring& GetActionId() const { return m_actionId; }

private:
    const std::wstring m_actionId;
};

// A repository value that a script subscribed to changed.
class CMsgRespChange : public CMsgBase {
public:
    CMsgRespChange(std::wstring path, std::wstring name, int origin = 0)
        : CMsgBase(origin), m_path(std::move(path)), m_name(std::move(name)) {}
    const std::wstring& GetPath() const { return m_path; }
    const std::wstring& GetName() const { return m_name; }
    std::wstring GetParams() override;

private:
    const std::wstring m_path;
    const std::wstring m_name;
};

// A script asked for a restart; goes into its own script thread's queue.
class CMsgReboot : public CMsgBase {
public:
    explicit CMsgReboot(int shutdownFlags, int origin = 0) : CMsgBase(origin), m_shutdownFlags(shutdownFlags) {}
    int GetShutdownFlags() const { return m_shutdownFlags; }

private:
    const int m_shutdownFlags;
};
