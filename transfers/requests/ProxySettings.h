#pragma once
// The proxy record of a client, built from the eight values the flat
// interface passes: the utilities library's CProxyPolicy, which puts the
// machine's stored proxy credentials in place of the given ones whenever
// they exist (read again at every build, so a change in the registry
// counts from the next one).
#include "utilities/ProxyPolicy.h"

#include <memory>

// Null texts are empty. Logs at DEBUG which route the record allows.
std::unique_ptr<CProxyPolicy> BuildProxyPolicy(int useProxy, int flags, const wchar_t* proxyList,
                                               const wchar_t* bypassList, const wchar_t* userName,
                                               const wchar_t* password, const wchar_t* authType,
                                               const wchar_t* domain);
