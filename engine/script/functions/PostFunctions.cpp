// The script functions that send data and files to the management server
// and report the proxies of a URL. Each call has an upload proxy of its own,
// used synchronously and released before the function returns. Proxy and
// server passwords a script passes or receives are never written to a log.
#include "engine/script/functions/ScriptFunctions.h"

#include "Common/RequestContext.h"
#include "Common/UploadProxy.h"
#include "engine/Repository2.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctionLog.h"
#include "portability/BedrockSingleton.h"
#include "utilities/PasswordDecoder.h"
#include "utilities/ProxyHelper.h"

#include <algorithm>
#include <string>
#include <vector>

namespace ScriptFunctions {

namespace {

// A name the server did not send reads as empty, so callers need no test of their own but cannot
// tell a missing value from an empty one.
std::wstring Value(const HAULVariableMap& vars, const std::wstring& name)
{
    const auto found = vars.find(name);
    return found == vars.end() ? std::wstring() : found->second;
}

// use-proxy true, flags 1: the agent's configured proxy settings.
void UseConfiguredProxy(CUploadProxy& proxy)
{
    proxy.SetProxyPolicy(true, 1, L"", L"", L"", L"", L"", L"");
}

// A request template of UPDATE_PLC with the variable map filled in; an
// empty "CRC" is there for templates that name it.
std::wstring RequestFromTemplate(const wchar_t* templateName)
{
    // The map must be complete before the substitution at the end, which works on a copy of the
    // policy's text.
    HAULVariableMap vars;
    GetHAULVariableMap(vars);
    // emplace leaves an existing entry alone, so a CRC that the variable map already brought is
    // kept.
    vars.emplace(L"CRC", L"");
    CRepository2::Text fallback(L""), text;
    CBedrockSingleton<CRepository2>::Instance().GetPolicy(CRepository2::Text(L"UPDATE_PLC"),
                                                          CRepository2::Text(templateName), fallback, text);
    std::wstring request(text);
    SubstituteMapVariables(vars, request);
    return request;
}

// Local paths from scripts use "/" inside.
std::wstring LocalPath(std::wstring path)
{
    // C:\temp\a.txt becomes C:/temp/a.txt. The parameter is a copy, so the caller's string keeps
    // its backslashes. Server paths do not go through here: they are sent as the script wrote
    // them.
    std::replace(path.begin(), path.end(), L'\\', L'/');
    return path;
}

// The decimal digits at the start of the text; 0 when there are none.
int LeadingNumber(const std::wstring& text)
{
    // "200 OK" runs through 2, 20 and 200 and stops at the space. A leading blank or sign stops it
    // at once and gives 0.
    long long value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9')
            break;
        // Capped at each digit, not at the end: the next step then stays below 22 thousand
        // million, which a long long holds however many digits follow. "99999999999" gives
        // 2147483647.
        value = std::min<long long>(value * 10 + (c - L'0'), 0x7fffffff);
    }
    return static_cast<int>(value);
}

// The initial values are what a shorter call leaves in place: Basic authentication, policy 0 and
// empty texts.
struct CPostArgs {
    std::wstring url, postData, contentType, proxy, proxyUser, proxyPassword, proxyDomain;
    std::wstring proxyAuthType = L"Basic";
    int proxyPolicy = 0;
};

// Counts and pops of _Post and _PostTest; false without a thread or after
// a wrong count.
bool PopPostArgs(void* owner, ScriptStack& stack, CPostArgs& a)
{
    // Script order is url, postData, contentType, proxyPolicy, proxy, proxyUser, proxyPassword,
    // proxyDomain, proxyAuthType. Pops run from the last one given back to url, so each optional
    // group is taken before the arguments in front of it.
    const CScriptThread* thread = Thread(owner);
    if (!thread)
        return false;
    const int count = stack.GetNumArgs();
    // Leaves 2, 3, 4, 5, 8 and 9. Proxy user, password and domain come only as a group of three,
    // which rules out 6 and 7.
    if (count < 2 || count == 6 || count == 7 || count > 9) {
        Complain(thread, L" CScriptThread::Post] Invalid number of parameters", QV_SCRIPT_SITE);
        return false;
    }
    if (count == 9)
        PopText(thread, stack, a.proxyAuthType, L" CScriptThread::Post] Proxy Auth Type is not a string",
                QV_SCRIPT_SITE);
    if (count >= 8) {
        PopText(thread, stack, a.proxyDomain, L" CScriptThread::Post] Proxy Domain is not a string", QV_SCRIPT_SITE);
        PopText(thread, stack, a.proxyPassword, L" CScriptThread::Post] Proxy Password is not a string",
                QV_SCRIPT_SITE);
        PopText(thread, stack, a.proxyUser, L" CScriptThread::Post] Proxy UserName is not a string", QV_SCRIPT_SITE);
    }
    if (count >= 5)
        PopText(thread, stack, a.proxy, L" CScriptThread::Post] proxy is not a string", QV_SCRIPT_SITE);
    if (count >= 4)
        PopInt(thread, stack, a.proxyPolicy, L" CScriptThread::Post] proxyPolicy is not a int", QV_SCRIPT_SITE);
    if (count >= 3)
        PopText(thread, stack, a.contentType, L" CScriptThread::Post] contentType is not a string", QV_SCRIPT_SITE);
    PopText(thread, stack, a.postData, L" CScriptThread::Post] postData is not a string", QV_SCRIPT_SITE);
    PopText(thread, stack, a.url, L" CScriptThread::Post] url is not a string", QV_SCRIPT_SITE);
    // True says only that the count fitted. An argument of the wrong type does not stop the call.
    return true;
}

// Builds the type 0 request with its proxy settings and sends it.
bool SendPost(CUploadProxy& proxy, const CPostArgs& a)
{
    proxy.AddData(a.postData);
    // Without a content type from the script, the proxy's own setting stays untouched.
    if (!a.contentType.empty())
        proxy.SetContentType(a.contentType);
    // 1: only the given proxy, never direct; 2: direct only; else the
    // computer's configured proxy.
    bool useProxy = true;
    // Policy 0 or an unknown one such as 7 gives use-proxy true with flags 1, policy 1 gives true
    // with 6, and policy 2 gives false with 1. The proxy's name and credentials are passed along
    // in every case.
    int flags = 1;
    if (a.proxyPolicy == 1)
        flags = 6;
    else if (a.proxyPolicy == 2)
        useProxy = false;
    proxy.SetProxyPolicy(useProxy, flags, a.proxy, L"", a.proxyUser, a.proxyPassword, a.proxyAuthType,
                         a.proxyDomain);
    return proxy.Upload(L"", a.url, 0);
}

// The thread of a call that takes exactly count arguments; null, after the
// complaint for any other count, when the call has nothing to do.
CScriptThread* ThreadTaking(void* owner, ScriptStack& stack, int count, std::wstring_view complaint, const Site& site)
{
    // A missing thread returns null without a complaint. The caller then returns with nothing
    // pushed, just as after a wrong count.
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return nullptr;
    if (stack.GetNumArgs() != count) {
        Complain(thread, complaint, site);
        return nullptr;
    }
    return thread;
}

// Sends the files the proxy holds (when they all went in) and reads the
// server's variables; vars stay empty when the upload fails.
bool UploadAndRead(CUploadProxy& proxy, bool filesAdded, const std::wstring& name, const std::wstring& url, int flag,
                   HAULVariableMap& vars)
{
    // The order of the three tests matters: a file that did not go in stops the upload, and the
    // variables are read only after an upload that went through. The result is true only when all
    // three succeed.
    return filesAdded && proxy.Upload(name, url, flag) && proxy.GetServerVariableMap(vars);
}

// An upload's result to the script: whether it went, then the server's RESPONSE.
bool PushUploadResult(ScriptStack& stack, bool ok, const HAULVariableMap& vars)
{
    // Scripts receive the results in push order, so the flag must stay in front of the text.
    stack.PushBool(ok);
    PushText(stack, Value(vars, L"RESPONSE"));
    return true;
}

} // namespace

// Pushes three results: success, RESPONSE and HEADER. After a wrong argument count it pushes none.
bool Post(void* owner, ScriptStack* stack)
{
    CPostArgs args;
    if (!PopPostArgs(owner, *stack, args))
        return true;
    bool ok = false;
    std::wstring response, header;
    {
        // The proxy lives only in this block and is gone before the results are pushed, so what
        // the script needs is copied out of the map first.
        CUploadProxy proxy(UPLOAD_POST);
        HAULVariableMap vars;
        // A failed send leaves the flag false and both texts empty; PostTest is the variant that
        // still reports the server's variables then.
        if (SendPost(proxy, args)) {
            ok = proxy.GetServerVariableMap(vars);
            response = Value(vars, L"RESPONSE");
            header = Value(vars, L"HEADER");
        }
    }
    stack->PushBool(ok);
    PushText(*stack, response);
    PushText(*stack, header);
    return true;
}

// Takes the same arguments as Post but pushes five results: the flag, RESPONSE, HEADER, ERROR and
// the status as a number. The flag says that the variables could be read, not that the post
// succeeded.
bool PostTest(void* owner, ScriptStack* stack)
{
    CPostArgs args;
    if (!PopPostArgs(owner, *stack, args))
        return true;
    // Declared outside the block because it is read after the proxy is gone.
    HAULVariableMap vars;
    bool ok = false;
    {
        CUploadProxy proxy(UPLOAD_POST);
        // The server's variables tell why a post failed, so they are read either way.
        SendPost(proxy, args);
        ok = proxy.GetServerVariableMap(vars);
    }
    stack->PushBool(ok);
    PushText(*stack, Value(vars, L"RESPONSE"));
    PushText(*stack, Value(vars, L"HEADER"));
    PushText(*stack, Value(vars, L"ERROR"));
    // The status arrives as text: "404 Not Found" is pushed as 404, and a missing status as 0.
    stack->PushInt(LeadingNumber(Value(vars, L"STATUS_CODE")));
    return true;
}

// Script order is url, serverPath. It asks the server about one file without sending its content,
// and pushes six results: the flag, RESPONSE, the CRC, the file's URL, the user name and the
// decoded password.
bool CheckFileCRC(void* owner, ScriptStack* stack)
{
    CScriptThread* thread =
        ThreadTaking(owner, *stack, 2, L" CScriptThread::CheckFileCRC] Invalid number of parameters", QV_SCRIPT_SITE);
    if (!thread)
        return true;
    std::wstring url, serverPath;
    PopText(thread, *stack, serverPath, L" CScriptThread::CheckFileCRC] serverPath is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, url, L" CScriptThread::CheckFileCRC] url is not a string", QV_SCRIPT_SITE);

    bool ok = false;
    std::wstring response, crc, fileUrl, userName, password;
    {
        CUploadProxy proxy(UPLOAD_CRC_CHECK);
        UseConfiguredProxy(proxy);
        proxy.AddData(RequestFromTemplate(kFileCheckCrcRequest));
        HAULVariableMap vars;
        // The local path stays empty, as only the server path is needed; that path is also the
        // name the reply's variables are built on.
        if (proxy.AddFile(serverPath, L"", serverPath) && proxy.Upload(L"Request", url, 1)) {
            ok = proxy.GetServerVariableMap(vars);
            response = Value(vars, L"RESPONSE");
            // The server's names start with the path as sent: for pkg/a.zip the CRC is looked up
            // under pkg/a.zipCRC and the address under pkg/a.zipUrl. Changing the path's slashes
            // before this point would miss them.
            crc = Value(vars, serverPath + L"CRC");
            fileUrl = Value(vars, serverPath + L"Url");
            userName = Value(vars, serverPath + L"UserName");
            password = Value(vars, serverPath + L"Password");
        }
    }
    std::wstring plain;
    // The server's password is decoded here, so the script gets it ready for use. Without one the
    // decoder is not called and an empty text is pushed, which keeps the number of results the
    // same.
    if (!password.empty())
        decryptPwdOuter(password, plain);
    stack->PushBool(ok);
    // The order of this list is the order in which the script receives the texts.
    for (const std::wstring* text : {&response, &crc, &fileUrl, &userName, &plain})
        PushText(*stack, *text);
    return true;
}

// Script order is url, then one to three pairs of localPath and serverPath, hence the counts 3, 5
// and 7. All files travel in one upload.
bool UploadFile(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = Thread(owner);
    if (!thread)
        return true;
    const int count = stack->GetNumArgs();
    if (count != 3 && count != 5 && count != 7) {
        Complain(thread, L" CScriptThread::UploadFile] Invalid number of parameters", QV_SCRIPT_SITE);
        return true;
    }
    std::wstring url, localPath, serverPath, localPath1, serverPath1, localPath2, serverPath2;
    if (count == 7) {
        PopText(thread, *stack, serverPath2, L" CScriptThread::UploadFile] serverPath2 is not a string",
                QV_SCRIPT_SITE);
        PopText(thread, *stack, localPath2, L" CScriptThread::UploadFile] localPath2 is not a string",
                QV_SCRIPT_SITE);
    }
    if (count >= 5) {
        PopText(thread, *stack, serverPath1, L" CScriptThread::UploadFile] serverPath1 is not a string",
                QV_SCRIPT_SITE);
        PopText(thread, *stack, localPath1, L" CScriptThread::UploadFile] localPath1 is not a string",
                QV_SCRIPT_SITE);
    }
    PopText(thread, *stack, serverPath, L" CScriptThread::UploadFile] serverPath is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, localPath, L" CScriptThread::UploadFile] localPath is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, url, L" CScriptThread::UploadFile] url is not a string", QV_SCRIPT_SITE);

    bool ok = false;
    HAULVariableMap vars;
    {
        CUploadProxy proxy(UPLOAD_FILES);
        UseConfiguredProxy(proxy);
        proxy.AddData(RequestFromTemplate(kFileUploadRequest));
        // added carries the outcome from file to file: once one does not go in, the later ones are
        // not tried and UploadAndRead sends nothing, so the server never gets a partial set.
        bool added = proxy.AddFile(serverPath, LocalPath(localPath), serverPath);
        // A pair with an empty member is left out, and the third with the second.
        if (added && !localPath1.empty() && !serverPath1.empty()) {
            added = proxy.AddFile(serverPath1, LocalPath(localPath1), serverPath1);
            if (added && !localPath2.empty() && !serverPath2.empty())
                added = proxy.AddFile(serverPath2, LocalPath(localPath2), serverPath2);
        }
        // Stays inside the block because it needs the proxy; vars outlives it for the push below.
        ok = UploadAndRead(proxy, added, L"Request", url, 1, vars);
    }
    return PushUploadResult(*stack, ok, vars);
}

// Script order is url, localPath, serverName, context. Unlike UploadFile it sends the script's
// context as the data, with no policy template, and exactly one file.
bool UploadFileGeneric(void* owner, ScriptStack* stack)
{
    CScriptThread* thread = ThreadTaking(owner, *stack, 4,
                                         L" CScriptThread::UploadFileGeneric] Invalid number of parameters",
                                         QV_SCRIPT_SITE);
    if (!thread)
        return true;
    std::wstring url, localPath, serverName, context;
    PopText(thread, *stack, context, L" CScriptThread::UploadFileGeneric] context is not a string", QV_SCRIPT_SITE);
    PopText(thread, *stack, serverName, L" CScriptThread::UploadFileGeneric] serverName is not a string",
            QV_SCRIPT_SITE);
    PopText(thread, *stack, localPath, L" CScriptThread::UploadFileGeneric] localPath is not a string",
            QV_SCRIPT_SITE);
    PopText(thread, *stack, url, L" CScriptThread::UploadFileGeneric] url is not a string", QV_SCRIPT_SITE);

    bool ok = false;
    HAULVariableMap vars;
    {
        CUploadProxy proxy(UPLOAD_GENERIC_FILES);
        UseConfiguredProxy(proxy);
        proxy.AddData(context);
        // AddFile is an argument here and so runs before the upload inside UploadAndRead; its
        // result decides whether anything is sent.
        ok = UploadAndRead(proxy, proxy.AddFile(serverName, LocalPath(localPath), serverName), L"", url, 0, vars);
    }
    return PushUploadResult(*stack, ok, vars);
}

// Pushes six results: the flag, the proxies, the bypass list, the kinds, the PAC address and the
// WPAD address. They are pushed even when the lookup fails, so a script can rely on their number.
bool GetProxyInfo(void* owner, ScriptStack* stack)
{
    CScriptThread* thread =
        ThreadTaking(owner, *stack, 1, L" CScriptThread::GetProxyInfo] Invalid number of parameters", QV_SCRIPT_SITE);
    if (!thread)
        return true;
    std::wstring url;
    PopText(thread, *stack, url, L" CScriptThread::GetProxyInfo] url is not a string", QV_SCRIPT_SITE);

    using String = UTILS::IProxyHelper::String;
    std::vector<String> proxies;
    String bypass, pacUrl, wpadUrl;
    int kind = 0;
    const bool ok = UTILS::IProxyHelper::Create()->GetProxyServerAsList(String(url), proxies, bypass, false, true,
                                                                         &kind, pacUrl, wpadUrl);
    std::wstring kindText;
    // kind is a set of bits and several may be on at once, so these are separate tests, not a
    // chain of else: direct together with WPAD gives "direct,wpad".
    if (kind & UTILS::PROXY_TYPE_DIRECT)
        kindText += L"direct";
    if (kind & UTILS::PROXY_TYPE_STATIC)
        kindText += L",static";
    if (kind & UTILS::PROXY_TYPE_PAC)
        kindText += L",pac";
    if (kind & UTILS::PROXY_TYPE_LOCAL_PAC)
        kindText += L",local pac";
    if (kind & UTILS::PROXY_TYPE_WPAD)
        kindText += L",wpad";
    std::wstring list;
    // The separator goes only between entries: two proxies a and b give "a;b", a single one has no
    // semicolon, and none gives an empty text.
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        if (i > 0)
            list += L";";
        list += proxies[i].c_str();
    }
    stack->PushBool(ok);
    PushText(*stack, list);
    PushText(*stack, std::wstring(bypass.c_str()));
    PushText(*stack, kindText);
    PushText(*stack, std::wstring(pacUrl.c_str()));
    PushText(*stack, std::wstring(wpadUrl.c_str()));
    return true;
}

} // namespace ScriptFunctions
