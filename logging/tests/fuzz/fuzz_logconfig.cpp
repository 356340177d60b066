// Feeds arbitrary bytes to the reader of "logconfig.xml" as the file's
// UTF-8 text; the reader must never crash, hang or leak.
#include "logging/impl/LogConfig.h"
#include "platform/text/Utf.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = Platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    CLogConfig config;
    if (CLogConfig::Parse(text, config)) {
        for (const CAppenderSettings& appender : config.appenders) {
            CLogFileSettings file = appender.file;
            (void)CLogFile::ParseLimit(file.maxFiles, CLogFile::kDefaultMaxFiles, CLogFile::kDefaultMaxFiles);
            (void)CLogFile::ParseLimit(file.maxSize, CLogFile::kDefaultMaxSize, CLogFile::kDefaultMaxSize);
            if (file.fileName)
                (void)CLogFile::IsSafeRelativeName(*file.fileName);
            (void)CreateFormat(appender.format);
        }
    }
    return 0;
}
