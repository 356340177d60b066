// Random bytes as the reply to a manifest check: never a crash, and what is
// read holds together: invalid UTF-8 reads as nothing, the manifest is a
// slice of the body byte for byte, only a success carries values, and a
// Manifest is taken only when its SHA-1 is the Crc sent beside it. (A Crc
// without a Manifest reads fine here; the handler is the one to refuse it.)
#include "transfers/HAULUtils.h"
#include "transfers/requests/ReplyReaders.h"

#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    CCheckReply reply;
    const bool ok = ReadCheckReply(body, reply);
    if (ok && !reply.success)
        std::abort();
    if (!Platform::IsValidUtf8(body) &&
        (ok || reply.success || reply.hasManifest || !reply.params.empty() || !reply.crc.empty()))
        std::abort();
    const bool digestDiffers =
        reply.hasManifest && !reply.crc.empty() &&
        Platform::AsciiLower(reply.crc) !=
            Platform::AsciiLower(CHAULUtils::calculateCRC(reply.manifest.data(), reply.manifest.size()));
    // A success is refused only for a Manifest that is not what its Crc says,
    // and then before any Params are read.
    if (!ok && reply.success && (!digestDiffers || reply.hasParams || !reply.params.empty()))
        std::abort();
    if (ok && digestDiffers)
        std::abort();
    if (!reply.success && (reply.hasManifest || reply.hasParams || !reply.crc.empty()))
        std::abort();
    if (!ok && reply.retryDelayMs < 0)
        std::abort();
    if (reply.hasManifest) {
        if (body.find(reply.manifest) == std::string::npos || reply.manifest.compare(0, 9, "<Manifest") != 0 ||
            reply.manifest.back() != '>')
            std::abort();
    }
    for (const auto& p : reply.params)
        if (p.first.empty() || p.second.empty())
            std::abort();
    (void)RedactReplyForLog(body);
    return 0;
}
