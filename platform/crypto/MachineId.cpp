/*
 * Folds the first line of the machine id file, trimmed at its end, into one number.
 */
#include "platform/crypto/MachineId.h"

#include "platform/fs/Paths.h"
#include "platform/text/TextUtil.h"

#include <fstream>
#include <string>

namespace Platform {

uint32_t MachineSerial32()
{
    std::ifstream in(RootedPath("/etc/machine-id"));
    std::string id;
    if (!in || !std::getline(in, id))
        return 0;
    while (!id.empty() && (id.back() == '\r' || id.back() == ' ' || id.back() == '\t'))
        id.pop_back();
    if (id.size() != 32)
        return 0;
    uint32_t words[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 32; ++i) {
        const int v = HexDigitValue(id[i]);
        if (v < 0)
            return 0;
        // Eight digits fill each word, highest first: digits 0 to 7 go to words[0], and "0000001f"
        // there gives 0x1f.
        words[i / 8] = (words[i / 8] << 4) | static_cast<uint32_t>(v);
    }
    // Words that cancel out, as four equal ones do, also give 0.
    return words[0] ^ words[1] ^ words[2] ^ words[3];
}

} // namespace Platform
