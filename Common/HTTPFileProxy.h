#pragma once
// Downloads one file for a policy script, synchronously on the calling
// thread. The script thread keeps the running proxy so that a cancel from
// another thread reaches Cancel.
#include "Common/HAULProxy.h"

#include <atomic>
#include <string>

class CHTTPFileProxy : public CHAULProxy {
public:
    CHTTPFileProxy();
    ~CHTTPFileProxy() override;

    // True only when every step and the transfer succeeded. Credentials are
    // sent only when both the user name and the password are non-empty; the
    // agent's configured proxy is used.
    bool Download(const std::wstring& sourceUrl, const std::wstring& destinationPath,
                  const std::wstring& userName, const std::wstring& password);

    // Stops the running transfer and remembers the cancel: the library drops
    // one that comes before its transfer is queued, so Download checks it.
    // A proxy is made for one download; the cancel is never forgotten.
    bool Cancel();

private:
    std::atomic<bool> m_cancelRequested{false};
};
