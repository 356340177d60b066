#include "utilities/crypto/SecretSetting.h"

#include "platform/fs/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KitbagInternal {

std::string ReadSecretSetting(const char* fileName, const std::string& fallback)
{
    const std::string path = Platform::RootedPath(std::string("/etc/quorvane/") + fileName);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fallback;
    struct stat st;
    std::string content;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
        (st.st_uid == 0 || st.st_uid == geteuid()) && st.st_size < 4096) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            content.assign(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    content = content.substr(0, content.find_first_of("\r\n"));
    return content.empty() ? fallback : content;
}

} // namespace KitbagInternal
