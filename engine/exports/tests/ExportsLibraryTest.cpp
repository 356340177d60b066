// The exports as a host reaches them: the built libRulewright.so loaded
// with dlopen and every function found by its plain name. The library
// brings its own logging system, which the test points at a folder of its
// own, as a host sets its application name. A library loaded at run time
// stays for the process, with its repository, tray status and loggers: the
// test loads it in a new run of this program, as a host loads it once.
#include "engine/Repository2.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "tests/support/ElfExports.h"
#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

class CLibrary {
public:
    explicit CLibrary(const char* path) : m_handle(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    // Never closed: a library loaded at run time stays for the process.
    bool Loaded() const { return m_handle != nullptr; }
    template <typename F>
    F Get(const char* name)
    {
        void* p = ::dlsym(m_handle, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

private:
    void* m_handle;
};

using TextFn2 = const wchar_t* (*)(const wchar_t*, const wchar_t*);
using TextFn1 = const wchar_t* (*)(const wchar_t*);
using IntFn2 = int (*)(const wchar_t*, const wchar_t*);

constexpr char kChildVariable[] = "QV_EXPORTS_LIBRARY_CHILD";

class ExportsLibraryTest : public QvTest::CTempRootTest {};

TEST_F(ExportsLibraryTest, ThroughTheLoadedLibrary)
{
    const std::string output = Root() + "/child.txt";
    const int status = QvTest::RunSelf("ExportsLibraryChild.ThroughTheLoadedLibrary",
                                       std::string(kChildVariable) + "=1", output, {}, 120);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << QvTest::ReadFileBytes(output);
    EXPECT_EQ(WEXITSTATUS(status), 0) << QvTest::ReadFileBytes(output);
    EXPECT_NE(QvTest::ReadFileBytes(output).find("[  PASSED  ] 1 test"), std::string::npos)
        << QvTest::ReadFileBytes(output);
}

// The functions RulewrightExports.h declares are exactly the functions with
// C linkage that the built library exports: a declaration without its
// extern "C" definition, or an exported function the header does not
// declare, fails here.
TEST_F(ExportsLibraryTest, HeaderDeclaresExactlyTheLibrarysCFunctions)
{
    const std::set<std::string> declared = {
#include "RulewrightExports.names.inc"
    };
    std::set<std::string> exported;
    std::string error;
    ASSERT_TRUE(QvTest::ReadExportedCFunctions(QV_TEST_RULEWRIGHT_LIBRARY, exported, error)) << error;
    EXPECT_EQ(QvTest::NamesLacking(exported, declared), "")
        << "exported by libRulewright.so, not declared in RulewrightExports.h";
    EXPECT_EQ(QvTest::NamesLacking(declared, exported), "")
        << "declared in RulewrightExports.h, not exported by libRulewright.so";
}

class ExportsLibraryChild : public QvTest::CTempRootTest {};

TEST_F(ExportsLibraryChild, ThroughTheLoadedLibrary)
{
    if (!std::getenv(kChildVariable))
        GTEST_SKIP() << "run by ExportsLibraryTest.ThroughTheLoadedLibrary";
    const std::string logs = Root() + "/logs";
    std::filesystem::create_directories(logs);
    QvTest::WriteFileBytes(logs + "/logconfig.xml",
                           "<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                           "<format type=\"PatternFormat\" pattern=\"%t %m%n\"/></appender>"
                           "<l><logger name=\"Host\" level=\"DEBUG\"><appender-ref value=\"out\"/></logger></l></c>");

    CLibrary lib(QV_TEST_RULEWRIGHT_LIBRARY);
    ASSERT_TRUE(lib.Loaded()) << ::dlerror();
    // The library's logging system (its own, not this program's).
    auto* logging = lib.Get<void* (*)()>("_ZN14CLoggingSystem8InstanceEv")();
    lib.Get<void (*)(void*, const char*, const char*)>("_ZN14CLoggingSystem18SetApplicationNameEPKcS1_")(
        logging, "Host", logs.c_str());

    auto release = lib.Get<void (*)(const wchar_t*)>("ReleaseRulewrightText");
    auto take = [&](const wchar_t* owned) {
        if (!owned)
            return std::string("<null>");
        const std::string text = Platform::WideToUtf8(owned);
        release(owned);
        return text;
    };
    auto getValue = lib.Get<TextFn2>("GetRepositoryValue");
    auto getInt = lib.Get<int (*)(const wchar_t*, const wchar_t*, int*)>("GetRepositoryValueInt");
    auto setValue = lib.Get<void (*)(const wchar_t*, const wchar_t*, const wchar_t*)>("SetRepositoryValue");
    auto setValueEx =
        lib.Get<void (*)(const wchar_t*, const wchar_t*, const wchar_t*, int, int)>("SetRepositoryValueEx");
    auto increment = lib.Get<IntFn2>("IncrementRepositoryValue");
    auto decrement = lib.Get<IntFn2>("DecrementRepositoryValue");
    auto deleteValue = lib.Get<IntFn2>("DeleteRepositoryValue");
    auto deleteLevel = lib.Get<int (*)(const wchar_t*)>("DeleteRepositoryLevel");
    auto getLevel = lib.Get<TextFn1>("GetRepositoryLevel");
    auto isReadonly = lib.Get<IntFn2>("IsRepositoryValueReadonly");
    auto getAttr = lib.Get<TextFn2>("GetRepositoryAttr");
    auto getAllFromPolicy = lib.Get<TextFn1>("GetAllFromPolicy");

    // The twelve repository functions, in an order where each row builds on the last.
    int out = -1;
    struct Row {
        const char* call;
        std::function<std::string()> run;
        const char* expect;
    };
    const Row rows[] = {
        {"GetRepositoryValue missing", [&] { return take(getValue(L"A\\B", L"x")); }, "<null>"},
        {"SetRepositoryValue", [&] { setValue(L"A\\B", L"x", L"41"); return take(getValue(L"A/B", L"x")); }, "41"},
        {"GetRepositoryValueInt", [&] { const int found = getInt(L"A\\B", L"x", &out); return std::to_string(found) + ":" + std::to_string(out); }, "1:41"},
        {"GetRepositoryValueInt missing", [&] { const int found = getInt(L"A\\B", L"y", &out); return std::to_string(found) + ":" + std::to_string(out); }, "0:41"},
        {"IncrementRepositoryValue", [&] { return std::to_string(increment(L"A\\B", L"x")); }, "42"},
        {"DecrementRepositoryValue missing", [&] { return std::to_string(decrement(L"A\\B", L"n")); }, "-1"},
        {"SetRepositoryValueEx read-only", [&] { setValueEx(L"A\\B", L"ro", L"fixed", 0, 1); return std::to_string(isReadonly(L"A\\B", L"ro")); }, "1"},
        {"IsRepositoryValueReadonly", [&] { return std::to_string(isReadonly(L"A\\B", L"x")); }, "0"},
        {"read-only keeps its value", [&] { setValue(L"A\\B", L"ro", L"other"); return take(getValue(L"A\\B", L"ro")); }, "fixed"},
        {"DeleteRepositoryValue read-only", [&] { return std::to_string(deleteValue(L"A\\B", L"ro")); }, "0"},
        {"DeleteRepositoryValue", [&] { return std::to_string(deleteValue(L"A\\B", L"n")); }, "1"},
        {"GetRepositoryLevel", [&] { return take(getLevel(L"A\\B")); },
         "<level name=\"B\">\r\n<data name=\"x\" value=\"42\" persist=\"0\" readonly=\"0\"/>\r\n"
         "<data name=\"ro\" value=\"fixed\" persist=\"0\" readonly=\"1\"/>\r\n</level>"},
        {"GetRepositoryAttr", [&] { return take(getAttr(L"A", L"name")); }, "A"},
        {"GetRepositoryAttr missing level", [&] { return take(getAttr(L"Z", L"name")); }, "<null>"},
        {"GetAllFromPolicy", [&] { setValue(L"Policy/P", L"k", L"v"); return take(getAllFromPolicy(L"P")); },
         "<level name=\"P\">\r\n<data name=\"k\" value=\"v\" persist=\"0\" readonly=\"0\"/>\r\n</level>"},
        {"GetAllFromPolicy missing", [&] { return take(getAllFromPolicy(L"Q")); }, "<null>"},
        {"DeleteRepositoryLevel", [&] { const int deleted = deleteLevel(L"A"); return std::to_string(deleted) + take(getValue(L"A\\B", L"x")); }, "1<null>"},
        {"DeleteRepositoryLevel missing", [&] { return std::to_string(deleteLevel(L"A")); }, "0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.call);
        EXPECT_EQ(r.run(), r.expect);
    }

    // Both policy forms, with and without the value.
    auto getPolicy = lib.Get<int (*)(const wchar_t*, const wchar_t*, int)>("GetPolicy");
    auto getPolicyString =
        lib.Get<int (*)(const wchar_t*, const wchar_t*, const wchar_t*, wchar_t**)>("GetPolicyString");
    setValue(L"Policy/P", L"n", L"12");
    EXPECT_EQ(getPolicy(L"P", L"n", 3), 12);
    EXPECT_EQ(getPolicy(L"P", L"none", 3), 3);
    wchar_t* text = nullptr;
    EXPECT_EQ(getPolicyString(L"P", L"k", L"dflt", &text), 1);
    EXPECT_EQ(take(text), "v");
    EXPECT_EQ(getPolicyString(L"P", L"none", L"dflt", &text), 0);
    EXPECT_EQ(take(text), "dflt");

    // GetActive over the library's own level text, and over text that is not XML.
    auto getActive = lib.Get<TextFn2>("GetActive");
    setValue(L"Sites\\Home", L"Active", L"0");
    setValue(L"Sites\\Home", L"url", L"h");
    setValue(L"Sites\\Work", L"active", L"1");
    setValue(L"Sites\\Work", L"url", L"w");
    const wchar_t* level = getLevel(L"Sites");
    EXPECT_EQ(take(getActive(level, L"url")), "w");
    release(level);
    EXPECT_EQ(take(getActive(L"<level name=\"Sites\"><level", L"url")), "<null>");

    // Engine requests without an engine.
    auto power = lib.Get<long (*)(unsigned int, long)>("ProcessPowerEvent");
    auto runNow = lib.Get<long (*)(const wchar_t*)>("RunActNow");
    EXPECT_EQ(power(10, 0), 0);
    EXPECT_EQ(power(4, 0), -1);
    EXPECT_EQ(runNow(L"A1"), -1);

    auto setTray = lib.Get<void (*)(int)>("SetSysTrayStatus");
    auto getTray = lib.Get<int (*)()>("GetSysTrayStatus");
    EXPECT_EQ(getTray(), 0);
    setTray(1);
    EXPECT_EQ(getTray(), 1);

    // Relays without host callbacks: 0 and an ERROR line each, no crash.
    unsigned int answer = 7;
    EXPECT_EQ(lib.Get<long (*)(const wchar_t*, const wchar_t*, unsigned int, unsigned int)>(
                  "SendRemediateNotificationAPI")(L"t", L"x", 1, 2),
              0);
    EXPECT_EQ(lib.Get<long (*)(unsigned int)>("SendNewActionsMessageAPI")(1), 0);
    EXPECT_EQ(lib.Get<long (*)(unsigned int, const wchar_t*, const wchar_t*)>("SendNotificationMessageAPI")(
                  1, L"t", L"x"),
              0);
    EXPECT_EQ(lib.Get<long (*)(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int*)>(
                  "SendMessageBoxAPI")(1, L"t", L"x", 0, &answer),
              0);
    EXPECT_EQ(lib.Get<long (*)(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int, int,
                               const wchar_t*, const wchar_t*, const wchar_t*, unsigned int*)>("SendDialogAPI")(
                  1, L"t", L"x", 1, 0, 1, L"OK", L"", L"", &answer),
              0);
    // No host to ask: the answer is the one a host that sets none gives.
    EXPECT_EQ(answer, 0u);

    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        if (entry.path().filename().string().rfind("out", 0) == 0)
            log += QvTest::ReadFileBytes(entry.path().string());
    }
    for (const char* line : {"ERROR [SendRemediateNotificationAPI] null callback",
                             "ERROR [SendNewActionsMessageAPI] null callback",
                             "ERROR [SendNotificationMessageAPI] null callback",
                             "ERROR [SendMessageBoxAPI] null callback", "ERROR [SendDialogAPI] null callback",
                             "ERROR [GetActive] the level is not XML",
                             "DEBUG [ProcessPowerEvent] Filter out the power status change event"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The library's unload at process exit lets go of its repository: the
// subscriptions are emptied and the process-wide pointer cleared, the
// object not deleted. The child checks after every exit handler has run.
TEST_F(ExportsLibraryTest, UnloadAtExitLetsGoOfTheRepository)
{
    const std::string output = Root() + "/child.txt";
    const int status = QvTest::RunSelf("ExportsLibraryChild.UnloadAtExitLetsGoOfTheRepository",
                                       std::string(kChildVariable) + "=1", output, {}, 120);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << QvTest::ReadFileBytes(output);
    EXPECT_EQ(WEXITSTATUS(status), 0) << QvTest::ReadFileBytes(output);
    EXPECT_NE(QvTest::ReadFileBytes(output).find("[  PASSED  ] 1 test"), std::string::npos)
        << QvTest::ReadFileBytes(output);
}

// Plain data only: read after the exit handlers, when objects are gone.
int s_destinationsSeen = 0;
QVN::detail::CSingletonSlot* s_librarySlot = nullptr;
CRepository2* s_libraryRepository = nullptr; // reachable: the library lets go without deleting

void CountDestination(const wchar_t*, const wchar_t*, const wchar_t*) { ++s_destinationsSeen; }

// Runs with the program's finalisers, after every exit handler, the
// library's static destructors among them.
__attribute__((destructor)) void CheckTheRepositoryLetGo()
{
    if (!s_librarySlot)
        return;
    const char* wrong = nullptr;
    if (s_librarySlot->m_pInstance.load() != nullptr)
        wrong = "the process-wide repository pointer was not cleared";
    s_destinationsSeen = 0;
    s_libraryRepository->OnChangeStartCallback(L"Unload", L"x", &CountDestination);
    if (!wrong && s_destinationsSeen != 0)
        wrong = "the repository's subscriptions were not emptied";
    if (wrong) {
        std::fprintf(stderr, "At exit: %s\n", wrong);
        std::fflush(stderr);
        std::_Exit(3);
    }
}

TEST_F(ExportsLibraryChild, UnloadAtExitLetsGoOfTheRepository)
{
    if (!std::getenv(kChildVariable))
        GTEST_SKIP() << "run by ExportsLibraryTest.UnloadAtExitLetsGoOfTheRepository";
    CLibrary lib(QV_TEST_RULEWRIGHT_LIBRARY);
    ASSERT_TRUE(lib.Loaded()) << ::dlerror();
    // The process-wide pointer lives in the library's portability library.
    const std::string folder = std::filesystem::path(QV_TEST_RULEWRIGHT_LIBRARY).parent_path().string();
    void* bedrock = ::dlopen((folder + "/libBedrock.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(bedrock, nullptr) << ::dlerror();
    auto* slotOf = reinterpret_cast<QVN::detail::CSingletonSlot& (*)(const std::type_info&)>(
        ::dlsym(bedrock, "_ZN3QVN6detail13SingletonSlotERKSt9type_info"));
    ASSERT_NE(slotOf, nullptr);
    QVN::detail::CSingletonSlot& slot = slotOf(typeid(CRepository2));
    ASSERT_NE(&slot, &QVN::detail::SingletonSlot(typeid(CRepository2))) << "not the library's own copy";

    lib.Get<void (*)(const wchar_t*, const wchar_t*, const wchar_t*)>("SetRepositoryValue")(L"Unload", L"x", L"1");
    auto* repository = static_cast<CRepository2*>(slot.m_pInstance.load());
    ASSERT_NE(repository, nullptr);
    repository->SetOnChangeNotifyInternal(L"Unload", L"x", L"dest@script");
    repository->OnChangeStartCallback(L"Unload", L"x", &CountDestination);
    ASSERT_EQ(s_destinationsSeen, 1);
    s_libraryRepository = repository;
    s_librarySlot = &slot;
}

} // namespace
