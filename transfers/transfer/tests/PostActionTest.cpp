// Post-transfer actions as a download request runs them over its records:
// only UNZIP changes the computer, EXE and SHELL start nothing, and the
// first failing action ends the chain.
#include "transfers/tests/HaulTestSupport.h"
#include "transfers/transfer/ActionExecutor.h"
#include "transfers/transfer/TransferReqInfo.h"

#include "platform/text/Utf.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using QvTest::ReadFileBytes;
using QvTest::WriteFileBytes;

namespace {

namespace fs = std::filesystem;

// A zip archive holding the given entries.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Opening the zip makes the file but not its folders, so "1-pkg" has to exist first.
    fs::create_directories(fs::path(path).parent_path());
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    // A failed ASSERT returns from this helper only, which must be void for it; the calling case
    // still goes on.
    ASSERT_NE(zf, nullptr);
    for (const auto& [name, bytes] : entries) {
        zip_fileinfo info{};
        // The entry name is stored as given, unchecked, which is how "../escaped.txt" gets into an
        // archive.
        ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION), ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, bytes.data(), static_cast<unsigned>(bytes.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

class PostActionTest : public HaulTest::CLoggedTest {
protected:
    // An aggregate, so a case can list type and target and leave out the command.
    struct Action {
        int type;
        std::string target; // below the root; "" for none
        std::string command = std::string();
    };

    // The actions run in this order through a request's records (staged, so in key order).
    bool Run(const std::vector<Action>& actions)
    {
        auto map = std::make_unique<TransferFileMap>();
        int i = 0;
        for (const Action& a : actions) {
            auto record = std::make_unique<CTransferFileInfo>();
            record->m_nActionType = a.type;
            // An empty target stays empty instead of turning into the root folder with a slash.
            record->m_strTarget = a.target.empty() ? std::wstring() : Platform::Utf8ToWide(Root() + "/" + a.target);
            record->m_strSrc = L"http://srv/" + std::to_wstring(i);
            record->m_strDst = L"/staged/" + std::to_wstring(i++);
            record->m_strAction = Platform::Utf8ToWide(a.command);
            record->m_strType = L"exe";
            record->m_bStaged = true;
            // The key is read while the record is still held here: std::move is only a cast, and
            // the pointer changes hands inside emplace.
            map->emplace(record->GetKey(), std::move(record));
        }
        CTransferReqInfo request(nullptr);
        request.SetTransferFileMap(std::move(map));
        CActionExecutor executor;
        return request.RunActions(&executor);
    }
    std::string P(const std::string& rel) const { return Root() + "/" + rel; }
};

TEST_F(PostActionTest, EachActionTypeAndWhereTheChainStops)
{
    // A failing chain is judged by its traces as well as its result: in the shell case the archive
    // is still there and b.txt is not, so the unzip after it never ran.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> zip; // written at "1-pkg/a.zip" when not empty
        std::vector<Action> actions;
        bool result;
        // A successful unzip lists a.zip as absent because it deletes the archive; the cases that
        // fail with an archive list it as present.
        std::vector<std::string> present, absent; // afterwards, below the root
    } cases[] = {
        {"unzip beside the archive, into folders it makes, then delete it",
         {{"dir/sub/b.txt", "inside"}, {"top.txt", "top"}},
         {{CTransferFileInfo::ACTION_UNZIP, "1-pkg/a.zip"}},
         true,
         {"1-pkg/dir/sub/b.txt", "1-pkg/top.txt"},
         {"1-pkg/a.zip"}},
        {"unzip of a missing archive", {}, {{CTransferFileInfo::ACTION_UNZIP, "1-pkg/a.zip"}}, false, {}, {"1-pkg"}},
        {"unzip of an archive naming a path outside its folder",
         {{"../escaped.txt", "x"}},
         {{CTransferFileInfo::ACTION_UNZIP, "1-pkg/a.zip"}},
         false,
         {"1-pkg/a.zip"},
         {"escaped.txt"}},
        {"shell fails and the actions after it do not run",
         {{"b.txt", "b"}},
         {{CTransferFileInfo::ACTION_SHELL, "0-shell", "/bin/touch " + P("ran")},
          {CTransferFileInfo::ACTION_UNZIP, "1-pkg/a.zip"}},
         false,
         {"1-pkg/a.zip"},
         {"1-pkg/b.txt", "ran"}},
        {"exe is only logged", {}, {{CTransferFileInfo::ACTION_EXE, "0-exe", "/bin/touch " + P("ran")}}, true, {}, {"ran"}},
        {"no action and an unknown one pass",
         {{"b.txt", "b"}},
         {{CTransferFileInfo::ACTION_NONE, "0-none"}, {CTransferFileInfo::ACTION_OTHER, "0-other"},
          {CTransferFileInfo::ACTION_UNZIP, "1-pkg/a.zip"}},
         true,
         {"1-pkg/b.txt"},
         {"1-pkg/a.zip"}},
        {"encrypt/decrypt of a missing file fails", {}, {{CTransferFileInfo::ACTION_ENCRYPT_DECRYPT, "0-absent"}}, false,
         {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one root. The first leaves 1-pkg with its unpacked files, and the second
        // expects no such folder. Removing a path that doesn't exist is no error.
        fs::remove_all(P("1-pkg"));
        // Keeps a marker made by one case from failing the later ones that expect none.
        fs::remove(P("ran"));
        // With no entries neither the archive nor its folder is made, so the missing-archive case
        // also shows that a failed unzip creates no folder.
        if (!c.zip.empty())
            WriteZip(P("1-pkg/a.zip"), c.zip);
        // EXPECT, not ASSERT, so one wrong case doesn't hide the results of those after it.
        EXPECT_EQ(Run(c.actions), c.result);
        for (const std::string& rel : c.present)
            EXPECT_TRUE(fs::exists(P(rel))) << rel;
        for (const std::string& rel : c.absent)
            EXPECT_FALSE(fs::exists(P(rel))) << rel;
    }
    // Read once after the loop, so each line looked for may come from any case that logs it.
    const std::string log = Logged();
    // The type is the "exe" that Run puts in each record. With "ran" absent, this line shows the
    // action was reached and started nothing.
    EXPECT_NE(log.find("cmdline to execute: /bin/touch " + P("ran") + " with type:exe"), std::string::npos) << log;
    EXPECT_NE(log.find("shell to execute: /bin/touch " + P("ran")), std::string::npos);
    // The missing archive and the escaping one share this path, so the match doesn't tell which of
    // them logged it.
    EXPECT_NE(log.find("exception during unzip file: " + P("1-pkg/a.zip")), std::string::npos);
    EXPECT_NE(log.find("Action is failed and the rest of actions won't be executed"), std::string::npos);
}

TEST_F(PostActionTest, EncryptDecryptOnlyChecksThatTheFileIsThere)
{
    WriteFileBytes(P("0-file"), "unchanged bytes");
    EXPECT_TRUE(Run({{CTransferFileInfo::ACTION_ENCRYPT_DECRYPT, "0-file"}}));
    // Success alone would not show that the file was left alone, so its bytes are compared too.
    EXPECT_EQ(ReadFileBytes(P("0-file")), "unchanged bytes");
    EXPECT_NE(Logged().find("encrypt/decrypt file: " + P("0-file")), std::string::npos);
}

} // namespace
