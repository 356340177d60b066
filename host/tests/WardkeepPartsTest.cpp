// The host's parts on their own: the command line, the agent's folders, the
// tray probe and what the callbacks answer and log.
#include "host/core/CommandLine.h"
#include "host/core/EngineCallbacks.h"
#include "host/core/ServiceFolders.h"
#include "host/core/TrayWire.h"
#include "host/tests/WireBytes.h"
#include "platform/product/ProductFolders.h"
#include "platform/registry/Registry.h"
#include "platform/text/WinError.h"
#include "tests/support/TempRoot.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Checks four host parts by calling their functions directly and comparing the exact results and
// error texts; the program itself is not started here. Most checks are tables of inputs run
// through one loop, so a new case is usually one more row. The folder and callback tests run on a
// temporary root, while the command line and wire tests work on memory alone. Order matters within
// a test: registry values build up from one step to the next, and one message object is parsed
// again and again, so leftovers from an earlier case would show.
extern char** environ;

using namespace Wardkeep;

TEST(WardkeepCommandLine, OptionsAndMistakes)
{
    using Action = CCommandLine::Action;
    const struct {
        std::vector<const char*> args;
        Action action;
        // Compared for Run rows only; in the other rows the value is a filler.
        bool foreground;
    } cases[] = {
        {{}, Action::Run, false},
        {{"--foreground-log"}, Action::Run, true},
        {{"--version"}, Action::Version, false},
        {{"--help"}, Action::Help, false},
        {{"--help", "--foreground-log"}, Action::Usage, false},
        {{"-v"}, Action::Usage, false},
        {{"run"}, Action::Usage, false},
        {{""}, Action::Usage, false},
    };
    for (const auto& c : cases) {
        // Holds argc entries and no null pointer after them, so the parser has to stop at argc.
        std::vector<const char*> argv{"wardkeep"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CCommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(c.action, line.action) << (c.args.empty() ? "" : c.args[0]);
        // Checked in both directions: a usage mistake must explain itself, and an accepted command
        // line must leave the error empty.
        EXPECT_EQ(c.action == Action::Usage, !line.error.empty());
        if (c.action == Action::Run) {
            EXPECT_EQ(c.foreground, line.foregroundLog);
        }
    }
}

// The test below relies on starting without the Corrivon key: its first read has to fail.
class WardkeepFolders : public QvTest::CTempRootTest {
protected:
    void SetCorrivon(const wchar_t* name, const std::wstring& value)
    {
        // Create also has to open a key that already exists and keep its values: CompanyName is
        // set once and must outlast the later calls that set ProductName. An ASSERT here leaves
        // only this helper, not the test that called it.
        Platform::CRegKey key;
        ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key), 0u);
        ASSERT_EQ(key.SetString(name, value), 0u);
    }
};

TEST_F(WardkeepFolders, TheBaseFolderComesFromTheCorrivonNames)
{
    std::string folder, error;
    EXPECT_NE(Platform::ERROR_SUCCESS, Platform::ReadAgentDataFolder(folder)) << "no key";
    EXPECT_FALSE(ResolveBaseFolder(folder, error));
    EXPECT_NE(error.find("Corrivon"), std::string::npos);

    // One name is not enough: with the company set and the product missing, the read still fails.
    SetCorrivon(L"CompanyName", L"Quorvane");
    EXPECT_NE(Platform::ERROR_SUCCESS, Platform::ReadAgentDataFolder(folder)) << "no ProductName";
    const struct {
        std::wstring product;
        bool ok;
        // Default for the refused rows, so only the names that are too long spell out their own
        // code. Successful rows ignore it.
        uint32_t error = Platform::ERROR_INVALID_DATA;
    } cases[] = {{L"Talvo Agent", true},
                 {L"..", false},
                 {L"a/b", false},
                 {L"", false},
                 {L".", false},
                 {std::wstring(255, L'n'), true},
                 // A folder name's limit, counted in bytes as the file system does.
                 {std::wstring(256, L'n'), false, Platform::ERROR_MORE_DATA},
                 {std::wstring(128, L'\u00e9'), false, Platform::ERROR_MORE_DATA}};
    // The two length limits meet here: 255 letters n are 255 bytes and pass, 256 are refused, and
    // 128 letters é are refused too, since each takes two bytes in UTF-8 and they make 256.
    for (const auto& c : cases) {
        SetCorrivon(L"ProductName", c.product);
        const uint32_t rc = Platform::ReadAgentDataFolder(folder);
        EXPECT_EQ(c.ok, rc == Platform::ERROR_SUCCESS) << c.product.size();
        // Tells the two accepted names apart by length: 255 for the long one, 11 for Talvo Agent.
        if (c.ok && c.product.size() > 100) {
            EXPECT_EQ(Root() + "/var/lib/Quorvane/" + std::string(255, 'n'), folder);
        } else if (c.ok) {
            EXPECT_EQ(Root() + "/var/lib/Quorvane/Talvo Agent", folder);
            EXPECT_EQ(Platform::AgentLogsFolder("Quorvane", "Talvo Agent"), folder + "/Logs") << "one spelling";
            // Reuses the same string for its result, which differs from ReadAgentDataFolder's by
            // the closing slash.
            ASSERT_TRUE(ResolveBaseFolder(folder, error));
            EXPECT_EQ(Root() + "/var/lib/Quorvane/Talvo Agent/", folder);
        } else {
            EXPECT_EQ(c.error, rc);
            // The row before may have left a path in the string, as Talvo Agent does before the
            // row with two dots, so a failed read has to clear it.
            EXPECT_EQ("", folder);
        }
    }
}

// What a tray sends back is judged by its header before it is read, and
// only well-formed messages give up their fields.
TEST(WardkeepTrayWire, MessagesAreReadWithinTheirLimits)
{
    using namespace WardkeepTest;
    std::string error;
    // The host's call, read back.
    const std::string call = MethodCallMessage(7, "/SysTrayAppComm", "Wardline.SysTrayAppComm", "ShowDialogBox",
                                               "<WardkeepMessage/>");
    // Given a complete message, the size worked out from the header must equal the bytes built.
    EXPECT_EQ(static_cast<long long>(call.size()), WireMessageSize(call.data(), call.size(), kMaxTrayMessage, error));
    CWireMessage message;
    ASSERT_TRUE(message.Parse(call.data(), call.size(), error)) << error;
    std::string text;
    EXPECT_EQ(kWireMethodCall, message.Type());
    ASSERT_TRUE(message.ReadString(text, error)) << error;
    EXPECT_EQ("<WardkeepMessage/>", text);
    // And the icon's call, with its number.
    const std::string showIcon = MethodCallMessage(8, "/SysTrayAppComm", "Wardline.SysTrayAppComm", "ShowTrayIcon", -2);
    // The same object has already been read to its end; Parse has to set the read positions back,
    // or the number below would not be found.
    ASSERT_TRUE(message.Parse(showIcon.data(), showIcon.size(), error)) << error;
    std::int32_t icon = 0;
    EXPECT_EQ("i", message.Signature());
    ASSERT_TRUE(message.ReadInt32(icon, error)) << error;
    EXPECT_EQ(-2, icon);

    // Replies in either byte order.
    for (const bool big : {false, true}) {
        const std::string reply = WireReturn(1, -7, "42", big);
        ASSERT_TRUE(message.Parse(reply.data(), reply.size(), error)) << error;
        std::int32_t result = 0;
        EXPECT_TRUE(message.IsReplyTo(1));
        EXPECT_FALSE(message.IsReplyTo(2));
        // Arguments come out in signature order, so the number must be read before the text.
        ASSERT_TRUE(message.ReadInt32(result, error) && message.ReadString(text, error)) << error;
        EXPECT_EQ(-7, result);
        EXPECT_EQ("42", text);
        EXPECT_FALSE(message.ReadString(text, error)) << "only two arguments";
    }

    // Refused by the header alone, whatever follows it.
    const struct {
        const char* what;
        std::string bytes;
        std::string error;
    } headers[] = {
        {"a body of 60 MB", WireMessage(2, 9, {{5, 'u', "", 1}}, "", false, 60000000),
         "a message of 60000024 bytes, more than 65536"},
        {"fields of 4 GiB", [] {
             std::string m = WireReturn(1, 0, "1");
             // Bytes 12 to 15 hold the length of the header fields. 16 + 4294967295 is 4294967311,
             // padded to a multiple of 8 gives 4294967312, and the 10 body bytes make 4294967322.
             // A 32-bit sum would wrap to 26 and pass the limit.
             m.replace(12, 4, "\xff\xff\xff\xff");
             return m;
         }(), "a message of 4294967322 bytes, more than 65536"},
        {"no byte order mark", "x" + WireReturn(1, 0, "1").substr(1), "not a D-Bus message (byte order mark 120)"},
        {"another protocol version", [] {
             std::string m = WireReturn(1, 0, "1");
             // The fourth byte of the fixed header is the protocol version.
             m[3] = 2;
             return m;
         }(), "protocol version 2, not 1"},
        {"serial 0", WireMessage(2, 0, {{5, 'u', "", 1}}, ""), "a message without a type or serial"},
    };
    for (const auto& h : headers) {
        error.clear();
        EXPECT_EQ(-1, WireMessageSize(h.bytes.data(), h.bytes.size(), kMaxTrayMessage, error)) << h.what;
        EXPECT_EQ(h.error, error) << h.what;
    }
    EXPECT_EQ(0, WireMessageSize(call.data(), 15, kMaxTrayMessage, error)) << "the fixed header is not all there";

    // Whole messages that are not well formed.
    std::string nul = WireReturn(1, 0, "12");
    // The last byte is the string's terminator, so this overwrites the 2 of "12" and puts a NUL
    // inside the counted text.
    nul[nul.size() - 2] = '\0';
    std::string unterminated = WireReturn(1, 0, "12");
    unterminated.back() = 'x';
    const struct {
        const char* what;
        std::string bytes;
        std::string error; // from Parse, else from the reads
    } bodies[] = {
        {"a reply serial that is a string", WireMessage(2, 9, {{5, 's', "1"}}, ""),
         "a malformed header: the reply serial is not a uint32"},
        {"a field of a container type", [] {
             std::string m = WireMessage(2, 9, {{5, 'u', "", 1}}, "");
             // Byte 16 is the field's code and byte 17 the length of its type signature, raised
             // here from 1.
             m[17] = 2; // a signature of two types
             return m;
         }(), "a malformed header: a field of a type other than a basic one"},
        {"a text field longer than the header", [] {
             std::string m = WireMessage(3, 9, {{4, 's', "abc"}}, "");
             // Low byte of the text's length: 3 becomes 100, far beyond the header's end.
             m[20] = 100;
             return m;
         }(), "a malformed header: a text field runs past the header"},
        {"a body without a signature", WireMessage(2, 9, {{5, 'u', "", 1}}, std::string(8, '\0')),
         "a malformed header: a body without a signature"},
        {"a string holding a NUL", nul, "a string holds a NUL"},
        {"a string without its NUL", unterminated, "a string runs past the body"},
        {"a string longer than the body", [] {
             CWireBytes body;
             body.U32(0);
             // Announces 1000 bytes where only two follow; the result before it is still readable.
             body.U32(1000);
             return WireMessage(2, 9, {{5, 'u', "", 1}, {8, 'g', "is"}}, body.Bytes() + "12");
         }(), "a string runs past the body"},
        {"a result that is not an int32", WireMessage(2, 9, {{5, 'u', "", 1}, {8, 'g', "s"}}, std::string(8, '\0')),
         "no int32 where one was expected (signature \"s\")"},
    };
    for (const auto& b : bodies) {
        error.clear();
        std::int32_t result = 0;
        const bool parsed = message.Parse(b.bytes.data(), b.bytes.size(), error);
        if (parsed) {
            // Stops at the first read that fails, so the error compared below comes from that
            // read. If Parse failed, its own error is kept.
            EXPECT_FALSE(message.ReadInt32(result, error) && message.ReadString(text, error)) << b.what;
        }
        EXPECT_EQ(b.error, error) << b.what;
    }
}

class WardkeepCallbacks : public QvTest::CTempRootTest {};

// Under a fresh root nobody is signed in and no tray runs: a box is not
// shown, and its answer is 0 (nobody pressed anything), at once.
TEST_F(WardkeepCallbacks, BoxesWithoutATrayAnswerZeroAndSecretsStayOutOfTheLog)
{
    // A value no answer here should have, so the 0 checked below must have been written by the
    // callback.
    unsigned int answer = 99;
    EXPECT_EQ(0, OnMessageBox(4294967295u, L"Title", L"Text", 0, &answer));
    EXPECT_EQ(0u, answer);
    answer = 99;
    EXPECT_EQ(0, OnDialog(4294967295u, L"Title", L"Text", 300, 2, 0, L"OK", L"CANCEL", L"", &answer));
    EXPECT_EQ(0u, answer);
    EXPECT_EQ(0, OnMessageBox(0, nullptr, nullptr, 0, nullptr)) << "no answer to write";
    EXPECT_EQ(0, OnDialog(0, nullptr, nullptr, 0, 1, 0, nullptr, nullptr, nullptr, nullptr));

    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } changes[] = {
        {L"<DATA_CHANGE path=\"Policy\" key=\"A\" value=\"x&lt;y\" />",
         L"<DATA_CHANGE path=\"Policy\" key=\"A\" value=\"x&lt;y\" />"},
        {L"<DATA_CHANGE path=\"Cfg\" key=\"ProxyPassword\" value=\"hunter2\" />",
         L"<DATA_CHANGE path=\"Cfg\" key=\"ProxyPassword\" value=\"********\" />"},
        {L"<DATA_CHANGE path=\"key=&quot;token&quot;\" key=\"Name\" value=\"v\" />",
         L"<DATA_CHANGE path=\"key=&quot;token&quot;\" key=\"Name\" value=\"v\" />"},
        {L"not xml", L"not xml"},
    };
    // The second row masks a seven-letter value with eight asterisks, so its length does not show.
    // The third has the word token inside its path while its key is Name: the decision must rest
    // on the real key attribute, not on a text search.
    for (const auto& c : changes)
        EXPECT_EQ(std::wstring(c.out), DataChangeLogText(c.in));
    EXPECT_EQ(L"", DataChangeLogText(nullptr));
    // Here the name before the equals sign decides: ApiToken is masked, Color on the next line is
    // not.
    EXPECT_EQ(L"ApiToken=********", NotificationLogText(666, L"ApiToken=abc"));
    EXPECT_EQ(L"Color=blue", NotificationLogText(666, L"Color=blue"));
    EXPECT_EQ(L"token=abc", NotificationLogText(5, L"token=abc")) << "only the data-change notice carries a value";
}
