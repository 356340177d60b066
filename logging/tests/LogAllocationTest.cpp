// Once a thread has logged, a record costs no heap allocation from the call
// to the file write: counted through the sanitizers' allocation hooks, which
// every test build has (the test skips without them).
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace {

using QvTest::CLoggingTest;

thread_local unsigned long t_allocations = 0;

void CountMalloc(const volatile void*, std::size_t) { ++t_allocations; }
void IgnoreFree(const volatile void*) {}

bool HooksInstalled()
{
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks && __sanitizer_install_malloc_and_free_hooks(CountMalloc, IgnoreFree) != 0;
    return installed;
}

class LogAllocationTest : public CLoggingTest {};

TEST_F(LogAllocationTest, WarmRecordsAllocateNothing)
{
    if (!HooksInstalled())
        GTEST_SKIP() << "no allocation hooks in this build";
    StopCapture(); // its text grows by allocation
    const struct {
        const char* format;
    } cases[] = {
        {"<format type=\"PatternFormat\" pattern=\"[%d] %t %c %f:%l %i %x %p %m%n\"/>"},
        {"<format type=\"XMLFormat\"/>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        CLoggingSystem::ResetForTests();
        CLoggingSystem::Instance().SetApplicationName(L"App", Platform::Utf8ToWide(m_logs));
        WriteConfig(std::string("<c><appender name=\"a\" type=\"File\"><fileName value=\"a") + std::to_string(n++) +
                    "\"/>" + c.format + "</appender><l><logger name=\"root\" level=\"INFO\">"
                    "<appender-ref value=\"a\"/></logger></l></c>");
        CLogger logger("CFoo");
        const CStringW message(L"[CFoo::Run] prebuilt \u00e9 <&>");
        const CStringW file(L"x.cpp");
        for (int i = 0; i < 10; ++i) { // warm: the thread's buffers exist, the file is open
            QVN_LOG(logger, INFO, L"[CFoo::Run] record " << i << L" \u4e2d");
            logger.LogMessage(INFO, message, file, 1);
        }
        unsigned long before = t_allocations;
        for (int i = 0; i < 100; ++i) {
            QVN_LOG(logger, INFO, L"[CFoo::Run] record " << i << L" \u4e2d " << 2.5);
            QVN_LOG(logger, DEBUG, L"suppressed");
        }
        EXPECT_EQ(t_allocations - before, 0u);
        // The two by-value arguments are the caller's copies; nothing more.
        before = t_allocations;
        for (int i = 0; i < 100; ++i)
            logger.LogMessage(INFO, message, file, 2);
        EXPECT_EQ(t_allocations - before, 200u);
    }
}

} // namespace
