// Random bytes as the reply that the manifest check's handler gets: never
// a crash, the next wait stays a wait (the frequency, the server's retry or
// the one before), a new manifest is stored only from a usable reply and
// then as the very bytes of its element, and only names that a request
// context can hold become server variables.
#include "transfers/client/ClientResponses.h"
#include "transfers/client/TransferClient.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"
#include "transfers/requests/ReplyReaders.h"

#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string g_root;
CTransferClient* g_client = nullptr;

constexpr int kFrequency = 60000;
constexpr int kBefore = 12345;

bool IsParamName(const std::wstring& name)
{
    if (name.empty())
        return false;
    for (wchar_t c : name)
        if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_'))
            return false;
    return true;
}

// The element as it stands in the input: from "<Manifest" to the end tag,
// when the input holds a single such element whose extent plain text search
// can tell (one start tag, not empty-element, one end tag after it).
bool ManifestSlice(const std::string& body, std::string& slice)
{
    const std::string open = "<Manifest", close = "</Manifest>";
    const size_t start = body.find(open);
    if (start == std::string::npos || body.find(open, start + 1) != std::string::npos)
        return false;
    size_t at = start + open.size();
    if (at >= body.size() || std::string(" \t\r\n>").find(body[at]) == std::string::npos)
        return false;
    // The start tag ends at the first '>' outside a quoted value.
    char quote = 0;
    for (; at < body.size(); ++at) {
        const char c = body[at];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (at >= body.size() || body[at - 1] == '/')
        return false;
    const size_t end = body.find(close, at);
    if (end == std::string::npos || body.find(close, end + 1) != std::string::npos ||
        body.rfind(close, at) != std::string::npos)
        return false;
    slice = body.substr(start, end + close.size() - start);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_root = QvFuzz::ScratchRoot("qv_fuzz_checkreply");
    std::filesystem::create_directories(g_root + "/etc/quorvane");
    std::filesystem::create_directories(g_root + "/data/Cfg");
    // The current manifest on disk, not in the agent database.
    CHAULProperties::Instance().SetGlobalDataDir(Platform::Utf8ToWide(g_root + "/data/"));
    CHAULProperties::Instance().SetFileMediaType(0);
    g_client = new CTransferClient(0);
    g_client->SetMaxScheduleDownloadFreq(600000);
    g_client->SetScheduleDownloadFreq(kFrequency);
    const std::wstring manifest = Platform::Utf8ToWide(g_root + "/data/Cfg/manifest.xml");
    g_client->SetUpdateFiles(g_client->StagingDir(), manifest, manifest + L"_new");
    g_client->SetBackoffDraw([] { return 7; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    // The map carries text: what the transfer layer makes of the bytes.
    const std::wstring text = Platform::Utf8ToWide(body);
    const std::string newPath = g_root + "/data/Cfg/manifest.xml_new";
    std::error_code ec;
    std::filesystem::remove(newPath, ec);
    g_client->ClearServerVariables();
    g_client->SetRetryInterval(kBefore);
    g_client->SetNewManifestCRC(L"");

    const bool failedTransfer = size > 0 && data[0] == 'F';
    const bool result =
        g_client->GetResponseAction(0)->Process({{L"RESPONSE", text}}, failedTransfer ? TRANSFER_FAILED : TRANSFER_SUCCESS);

    const std::string input = Platform::WideToUtf8(text);
    CCheckReply reply;
    const bool usable = !failedTransfer && ReadCheckReply(input, reply);
    // A new digest must bring its manifest (ours is empty here).
    const bool accepted = usable && (reply.hasManifest || reply.crc.empty());
    const int interval = g_client->GetCurrentInterval();
    if (interval < 0)
        std::abort();
    if (failedTransfer && (result || interval != kFrequency + 7 * 5400))
        std::abort();
    if (!failedTransfer && !usable && interval != kBefore && interval != reply.retryDelayMs)
        std::abort();
    if (accepted && interval != kFrequency)
        std::abort();
    if (usable && !accepted && (result || interval != kBefore))
        std::abort();
    if (result && !accepted)
        std::abort();
    if (!accepted && std::filesystem::exists(newPath))
        std::abort();
    if (accepted && reply.hasManifest && result) {
        std::string stored, slice;
        if (!CDiskFile::ReadContent(Platform::Utf8ToWide(newPath), stored))
            std::abort();
        // The bytes of the input itself, not what the reader made of them.
        if (ManifestSlice(input, slice) && stored != slice)
            std::abort();
        const std::wstring digest = CHAULUtils::calculateCRC(stored.data(), stored.size());
        if (!reply.crc.empty() && Platform::AsciiLower(reply.crc) != Platform::AsciiLower(digest))
            std::abort();
    }
    HAULVariableMap variables;
    g_client->GetServerVariableMap(&variables);
    for (const auto& entry : variables)
        if (!IsParamName(entry.first) || entry.second.empty() || Platform::AsciiLower(entry.first) == L"crc")
            std::abort();
    return 0;
}
