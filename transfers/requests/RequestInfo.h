#pragma once
// CRequestInfo: the base of every request of the file request manager. It
// carries the address, the server credentials, the client's proxy settings
// (not owned), the state and error code of the last run, and the completion
// signal through which a transfer tells the transfer thread it has ended.
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>

#include <functional>
#include <string>

class CActionExecutorBase;
class CProxyPolicy;

class CRequestInfo : public boost::signals2::trackable {
public:
    CRequestInfo();
    virtual ~CRequestInfo();
    CRequestInfo(const CRequestInfo&) = delete;
    CRequestInfo& operator=(const CRequestInfo&) = delete;

    // Ready for the next run: the notification count starts again.
    virtual void Release();
    virtual bool IsEnabled() { return true; }
    virtual void SetStatus(int status) { m_nStatus = status; }
    // A server user name, or a proxy in use with a user name of its own.
    virtual bool HasCredentials();
    virtual bool RunActions(CActionExecutorBase* executor) = 0;
    virtual void SaveJobLog() = 0;
    virtual void UpdateJobLog() = 0;
    virtual bool SyncWithJobLog() = 0;
    virtual CRequestInfo* GetResponseAction(const std::wstring& key);
    // Counts a completion; a second one before Release is logged.
    virtual void CountNotification();

    // The proxy record's user name, password and scheme; empty without one.
    std::wstring GetProxyUserName() const;
    std::wstring GetProxyPassword() const;
    std::wstring GetProxyAuthType() const;

    int GetStatus() const { return m_nStatus; }
    // Why the last run failed (0: it did not; 1 the transfer, 2 the reply).
    int GetErrorCode() const { return m_nErrorCode; }
    void SetErrorCode(int code) { m_nErrorCode = code; }

    // Where the request goes, and the server credential and proxy record
    // (the client's, not owned) its transfers use.
    const std::wstring& GetURL() const { return m_strURL; }
    void SetURL(const std::wstring& url) { m_strURL = url; }
    const std::wstring& GetUserName() const { return m_strUserName; }
    const std::wstring& GetPassword() const { return m_strPassword; }
    void SetCredential(const std::wstring& userName, const std::wstring& password)
    {
        m_strUserName = userName;
        m_strPassword = password;
    }
    CProxyPolicy* GetProxyPolicy() const { return m_pProxyPolicy; }
    void SetProxyPolicy(CProxyPolicy* policy) { m_pProxyPolicy = policy; }

    // The completion signal: a transfer calls NotifyCompleted once its run
    // ends; the transfer manager connects one handler per batch.
    void NotifyCompleted() { m_sigCompleted(this); }
    boost::signals2::connection ConnectCompletion(const std::function<void(CRequestInfo*)>& handler)
    {
        m_connection = m_sigCompleted.connect(handler);
        return m_connection;
    }
    void DisconnectCompletion() { m_connection.disconnect(); }
    // The completions counted since Release.
    int GetNotifyCount() const { return m_nNotifyCount; }

private:
    int m_nStatus = 2;
    CProxyPolicy* m_pProxyPolicy = nullptr;
    std::wstring m_strUserName;
    std::wstring m_strPassword;
    int m_nErrorCode = 0;
    std::wstring m_strURL;
    boost::signals2::signal<void(CRequestInfo*)> m_sigCompleted;
    boost::signals2::connection m_connection;
    int m_nNotifyCount = 0;
};
