#include "utilities/crypto/SecretSetting.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"


namespace KitbagInternal {

std::string ReadSecretSetting(const char* fileName, const std::string& fallback)
{
    std::string content;
    Platform::ReadSecretFile(Platform::RootedPath(std::string("/etc/quorvane/") + fileName), 4096, content);
    content = content.substr(0, content.find_first_of("\r\n"));
    return content.empty() ? fallback : content;
}

} // namespace KitbagInternal
