// The bundle as a manifest: entries, the files left out and why, and
// Reload giving a new digest only when the bundle changed.
#include "tools/refserver/tests/RefTestSupport.h"
#include "tools/refserver/src/Text.h"

#include <filesystem>
#include <algorithm>
#include <map>
#include <mutex>

namespace {

// Writes small bundles to disk with Put, opens a reference server on them and compares its file
// list, manifest text, digest and problem lines with what the folders hold. The bundle is read
// when the server is constructed, so files go in first and a later change shows only after Reload.
// Tests that need only the defaults take their server from Server(); those about a log sink or
// about refused options fill in CRefServerOptions and construct CRefServer themselves.
class BundleTest : public RefTest::CRefTest {};

TEST_F(BundleTest, EntriesAndWhatIsLeftOut)
{
    // Kept in a variable because the Crc expected below is taken over these exact bytes. It names
    // one script that exists and one that does not, so the same document gives a listed script and
    // a problem line.
    const std::string action = "<Action version=\"7\"><actionParameters><parameter name=\"ID\">A</parameter>"
                               "</actionParameters><scripts><script fileName=\"a.lua\"/>"
                               "<script fileName=\"gone.lua\"/></scripts></Action>";
    Put("actions/a.xml", action);
    // Repeats the ID of a.xml. The document listed for A must stay a.xml, and this one becomes a
    // problem line.
    Put("actions/same.xml", "<Action><actionParameters><parameter name=\"ID\">A</parameter></actionParameters>"
                            "</Action>");
    Put("actions/noid.xml", "<Action><actionParameters/></Action>");
    Put("actions/dots.xml", "<Action><actionParameters><parameter name=\"ID\">..</parameter></actionParameters>"
                            "</Action>");
    Put("actions/other.xml", "<Job/>");
    Put("actions/broken.xml", "<Action>");
    Put("actions/readme.txt", "notes");
    Put("scripts/a.lua", "a");
    Put("policies/p.xml", "<Policies/>");
    Put("policies/q.xml", "<Policy/>");
    auto server = Server();
    // Keyed by path, so the order of Files() does not matter here. A script named by two actions
    // has an entry for each, and such entries would fold into one key.
    std::map<std::string, std::string> types;
    for (const auto& f : server->Files())
        types[f.relPath] = f.type;
    EXPECT_EQ(types, (std::map<std::string, std::string>{
                         {"actions/a.xml", "act"}, {"scripts/a.lua", "script"}, {"policies/p.xml", "policy"}}));
    const std::string manifest = server->ManifestXml();
    // Matched as one string, so the order of the attributes counts as well as their values.
    EXPECT_NE(manifest.find("<File Name=\"a.xml\" Type=\"act\" ActionID=\"A\" Version=\"7\" Crc=\"" +
                            QvRef::Sha1Hex(action) + "\" Url=\"" + server->ServerUrl() + "/files/actions/a.xml\"/>"),
              std::string::npos)
        << manifest;
    // A script document has no ID of its own; the A comes from the action that names a.lua.
    EXPECT_NE(manifest.find("Name=\"a.lua\" Type=\"script\" ActionID=\"A\""), std::string::npos) << manifest;
    // Type is followed directly by Version, so a policy carries no ActionID. The Version is 1
    // although <Policies/> states none.
    EXPECT_NE(manifest.find("Name=\"p.xml\" Type=\"policy\" Version=\"1\""), std::string::npos) << manifest;
    // The digest covers the manifest text itself, so a change to any entry's Crc, name or version
    // changes it too.
    EXPECT_EQ(server->ManifestCrc(), QvRef::Sha1Hex(manifest));

    std::string problems;
    // Joined so that each expected text can be found in any position; the line break keeps a match
    // from running across two problems.
    for (const std::string& p : server->BundleProblems())
        problems += p + "\n";
    for (const char* expected : {
             "actions/same.xml: left out, another document has the ID \"A\"",
             "actions/noid.xml: left out, no ID parameter",
             "actions/dots.xml: left out, the ID \"..\" cannot be a folder name",
             "actions/other.xml: left out, the root element is <Job>, not <Action>",
             "actions/broken.xml: left out, not well-formed XML",
             "actions/readme.txt: left out, not a .xml file",
             "action A names the script \"gone.lua\", which scripts/ does not hold",
             "policies/q.xml: left out, the root element is <Policy>, not <Policies>",
         })
        EXPECT_NE(problems.find(expected), std::string::npos) << expected << "\n" << problems;
}

// Reload returns true whenever the bundle could be read, changed or not, so callers must compare
// ManifestCrc to learn whether anything is new. It returns false when the folder cannot be read.
TEST_F(BundleTest, ReloadTakesChangesAndKeepsTheManifestWhenTheBundleIsGone)
{
    Put("scripts/a.lua", "one");
    auto server = Server();
    std::vector<std::string> lines;
    server->SetLogSink([&](const std::string& line) { lines.push_back(line); });
    const std::string first = server->ManifestCrc();
    EXPECT_TRUE(server->Reload());
    EXPECT_EQ(server->ManifestCrc(), first) << "nothing changed";
    Put("scripts/a.lua", "two");
    EXPECT_TRUE(server->Reload());
    const std::string second = server->ManifestCrc();
    EXPECT_NE(second, first);
    EXPECT_EQ(server->Files().at(0).sha1, QvRef::Sha1Hex("two"));
    Put("policies/p.xml", "<Policies/>");
    EXPECT_TRUE(server->Reload());
    EXPECT_EQ(server->Files().size(), 2u);
    const std::string third = server->ManifestCrc();

    // Renamed, so the path the server was given no longer exists while its list still holds the
    // two files from the last Reload.
    std::filesystem::rename(m_bundle, m_bundle + ".away");
    EXPECT_FALSE(server->Reload());
    EXPECT_EQ(server->Files().size(), 2u) << "the last good manifest stays";
    EXPECT_EQ(server->ManifestCrc(), third);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("is not a readable folder; the manifest stays as it was"), std::string::npos)
        << lines.back();
}

// Files the manifest could list but no agent could fetch or stage, and
// links that could lead out of the bundle, are left out with a line.
TEST_F(BundleTest, LinksAndUnusableNamesAreLeftOut)
{
    namespace fs = std::filesystem;
    Put("scripts/good.lua", "good");
    // Lies under the bundle folder but in none of the folders that are listed, so it could reach
    // the manifest only through the link.
    Put("outside/secret.lua", "secret");
    fs::create_symlink(m_bundle + "/outside/secret.lua", m_bundle + "/scripts/link.lua");
    fs::create_directories(m_bundle + "/elsewhere");
    Put("elsewhere/p.xml", "<Policies/>");
    // Here the folder itself is the link. Its target holds a valid policy document, which would be
    // listed if the link were followed.
    fs::create_directory_symlink(m_bundle + "/elsewhere", m_bundle + "/policies");
    struct Case {
        const char* what;
        std::string name;   // below scripts/
        const char* problem; // the line's end
    } cases[] = {
        {"two dots", "a..b.lua", "left out, its name holds \"..\" or a backslash"},
        {"a backslash", "a\\b.lua", "left out, its name holds \"..\" or a backslash"},
        {"a line break", "a\nb.lua", "left out, its name is not printable UTF-8"},
        {"invalid UTF-8", "a\xff.lua", "left out, its name is not printable UTF-8"},
        {"an overlong slash", "a\xc0\xaf.lua", "left out, its name is not printable UTF-8"},
    };
    // Each bad name starts with "a", which the search for "scripts/a" below relies on; a new case
    // must do the same.
    for (const Case& c : cases)
        Put("scripts/" + c.name, "x");
    // Valid UTF-8 beyond ASCII must stay listed. A \x escape takes in every hex digit that
    // follows, so the letter after it must not be one of a to f; "s" and "." end it here.
    Put("scripts/r\xC3\xA9sum\xC3\xA9.lua", "utf-8 is fine");
    std::vector<std::string> lines;
    // Declared before the server, as the lines are, so that both outlive it: the sink refers to
    // them.
    std::mutex linesLock;
    QvRef::CRefServerOptions options;
    options.bundleFolder = m_bundle;
    options.logSink = [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(linesLock);
        lines.push_back(line);
    };
    QvRef::CRefServer server(options);
    std::vector<std::string> listed;
    for (const auto& f : server.Files())
        listed.push_back(f.relPath);
    EXPECT_EQ(listed, (std::vector<std::string>{"scripts/good.lua", "scripts/r\xC3\xA9sum\xC3\xA9.lua"}));
    const auto problems = server.BundleProblems();
    auto has = [&](const std::string& line) {
        return std::find(problems.begin(), problems.end(), line) != problems.end();
    };
    EXPECT_TRUE(has("scripts/link.lua: left out, a symbolic link"));
    EXPECT_TRUE(has("policies: left out, a symbolic link"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool found = false;
        // The line must not hold a raw line break, or the name "a\nb.lua" would split one log line
        // in two.
        for (const std::string& p : problems)
            found = found || (p.find(c.problem) != std::string::npos && p.find('\n') == std::string::npos &&
                              p.rfind("scripts/a", 0) == 0);
        EXPECT_TRUE(found);
    }
    // Cases share problem texts, so one line could satisfy several of the searches above. The
    // count, one line for each of the five names, rules that out.
    EXPECT_EQ(std::count_if(problems.begin(), problems.end(),
                            [](const std::string& p) { return p.find(": left out, its name") != std::string::npos; }),
              static_cast<long>(std::size(cases)));
    // The first read's lines reach the sink given with the options.
    {
        std::lock_guard<std::mutex> guard(linesLock);
        EXPECT_EQ(lines.size(), problems.size());
    }
    EXPECT_EQ(Fetch(server.ServerUrl() + "/files/scripts/link.lua").status, 404);
}

TEST_F(BundleTest, BadOptionsAreRefused)
{
    QvRef::CRefServerOptions options;
    options.bundleFolder = m_bundle + "/missing";
    EXPECT_THROW(QvRef::CRefServer{options}, std::runtime_error);
    options.bundleFolder = m_bundle;
    // The first lacks the leading slash; the others hold a space, a query mark, a dot segment or
    // an empty segment.
    for (const char* base : {"agent", "/a b", "/a?b", "/a/../b", "/a/./b", "/a//b", "/.."}) {
        options.basePath = base;
        EXPECT_THROW(QvRef::CRefServer{options}, std::invalid_argument) << base;
    }
    // Back to a usable base path, so that only the certificate without a key can cause the next
    // throw.
    options.basePath = "/agent";
    options.certPem = m_cert;
    EXPECT_THROW(QvRef::CRefServer{options}, std::invalid_argument) << "a certificate without its key";
    options.basePath = "/";
    options.certPem.clear();
    QvRef::CRefServer root(options);
    // With the base "/" the URL already ends in a slash, so paths are appended without another
    // one, unlike in the other tests.
    EXPECT_EQ(root.ServerUrl(), "http://127.0.0.1:" + std::to_string(root.Port()) + "/");
    EXPECT_EQ(Fetch(root.ServerUrl() + "files/nothing").status, 404);
}

} // namespace
