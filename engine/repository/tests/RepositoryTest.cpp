// The settings repository: paths, values and flags, levels, the change
// callback, the file and subscriptions.
#include "engine/repository/tests/RepositoryTestSupport.h"
#include "engine/folders/EngineFolders.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <map>

using namespace RepositoryTest;

namespace {

// Removes carriage returns so that the repository's "\r\n" text can be compared with expected
// files that use "\n".
std::string Unix(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// ---------------------------------------------------------------------------
// Paths

TEST_F(CRepositoryTest, NewItemMakesItsLevelsAndCallsBackOnce)
{
    Repo().SetValue(L"A/B", L"x", L"1");
    EXPECT_EQ("<level name=\"A\">\r\n<level name=\"B\">\r\n<data name=\"x\" value=\"1\" persist=\"0\" readonly=\"0\"/>\r\n"
              "</level>\r\n</level>",
              Take(Repo().GetLevel(L"A")));
    // Two levels and an item were created, yet one change is reported, with the path as the caller
    // wrote it.
    EXPECT_EQ((std::vector<CChangeRecord::Change>{{"A/B", "x", "1"}}), Changes());
}

TEST_F(CRepositoryTest, PathsSplitAtTheFirstSlashElseTheFirstBackslash)
{
    // "same" tells whether the second path finds what the first one stored. "A/B\C" splits at "/"
    // into A and "B\C", which has no "/" left and splits into B and C, so it equals "A/B/C".
    // "A\B/C" gives "A\B" and C, which differs. "A//B" and "/A" hold a level with an empty name,
    // while a trailing "/" adds none.
    struct Case {
        const wchar_t* set;
        const wchar_t* get;
        bool same;
    } cases[] = {
        {L"A\\B", L"A/B", true},   {L"A/B", L"A\\B", true},  {L"A\\B/C", L"A/B/C", false},
        {L"A/B\\C", L"A/B/C", true}, {L"A/B/", L"A/B", true}, {L"", L"/", true},
        {L"", L"A", false},        {L"A//B", L"A/B", false}, {L"/A", L"A", false},
    };
    for (const Case& c : cases) {
        Repo().Clear();
        Repo().SetValue(c.set, L"x", L"v");
        EXPECT_EQ(c.same ? "v" : "<null>", Value(c.get, L"x")) << U8(c.set) << " against " << U8(c.get);
    }
    // "A\B/C": the "/" splits first, so "A\B" is one level holding C.
    Repo().Clear();
    Repo().SetValue(L"A\\B/C", L"x", L"v");
    EXPECT_NE(std::string::npos, Doc().find("<level name=\"A\\B\">\r\n<level name=\"C\">"));
    // An empty path names a level whose name is empty.
    Repo().Clear();
    Repo().SetValue(L"", L"x", L"v");
    EXPECT_NE(std::string::npos, Doc().find("<level name=\"\">"));
}

// ---------------------------------------------------------------------------
// Values and flags

TEST_F(CRepositoryTest, OnlyReadonlyZeroIsWritableAndOnlyOneIsReadOnly)
{
    // Three rules read the same flag differently: writing needs exactly "0", IsReadOnly is true
    // for exactly "1", and deleting is refused for exactly "1". So "2" or an absent flag gives an
    // item that cannot be changed, does not count as read-only and can still be deleted.
    struct Case {
        const char* readonly; // null: no attribute
        bool writable, readOnly, deletable;
    } cases[] = {
        {"0", true, false, true},
        {"1", false, true, false},
        {"2", false, false, true},
        {nullptr, false, false, true},
    };
    for (const Case& c : cases) {
        const std::string attr = c.readonly ? std::string(" readonly=\"") + c.readonly + "\"" : "";
        // The file is written by hand because one case needs an item without the attribute.
        QvTest::WriteFileBytes(Base() + "/plain.xml", "<Repository><level name=\"L\"><data name=\"x\" value=\"old\" "
                                                      "persist=\"0\"" + attr + "/></level></Repository>");
        Text path = L"plain.xml";
        ASSERT_TRUE(Repo().Restore(path));
        const std::string what = c.readonly ? c.readonly : "absent";
        Repo().SetValue(L"L", L"x", L"new");
        EXPECT_EQ(c.writable ? "new" : "old", Value(L"L", L"x")) << what;
        // Reading the changes also empties the record for the next case. The count shows as well
        // that neither Restore nor the DeleteValue of the round before called back.
        EXPECT_EQ(c.writable ? 1u : 0u, Changes().size()) << what;
        EXPECT_EQ(c.readOnly, Repo().IsReadOnly(L"L", L"x")) << what;
        // Comes last in the round, because a successful delete takes away the item the checks
        // above read.
        EXPECT_EQ(c.deletable, Repo().DeleteValue(L"L", L"x")) << what;
        EXPECT_EQ(c.deletable ? "<null>" : "old", Value(L"L", L"x")) << what;
    }
}

TEST_F(CRepositoryTest, OneCallbackPerChangeAndNoneForFlagsAttributesOrSameValue)
{
    Repo().SetValue(L"P", L"x", L"1");
    Repo().SetValue(L"P", L"x", L"1");        // unchanged
    Repo().SetPersistent(L"P", L"x", 1);      // flag
    Repo().SetReadOnly(L"P", L"x", 0);        // flag
    Repo().SetNodeAttr(L"P", L"x", L"status", L"ok");
    Repo().SetAttribute(L"P", L"type", L"SingleInstance");
    Repo().SetValue(L"P", L"x", L"2");
    // The item is created with its value first and the flags follow, so the read-only flag of the
    // same call does not block its own value.
    Repo().SetValue(L"P", L"y", L"", 1, 1);   // created, then flags
    Repo().SetValue(L"P", L"y", L"3");        // read-only now
    Repo().DeleteValue(L"P", L"x");
    // Ten calls leave three changes: x created, x changed to 2, y created. The delete and the
    // refused write to y report nothing.
    EXPECT_EQ((std::vector<CChangeRecord::Change>{{"P", "x", "1"}, {"P", "x", "2"}, {"P", "y", ""}}), Changes());
    EXPECT_TRUE(Repo().IsPersistent(L"P", L"y"));
    EXPECT_TRUE(Repo().IsReadOnly(L"P", L"y"));
    EXPECT_FALSE(Repo().SetPersistent(L"P", L"missing", 1));
    EXPECT_FALSE(Repo().SetNodeAttr(L"P", L"missing", L"status", L"ok"));
}

TEST_F(CRepositoryTest, IncrementAndDecrementReturnTheValueStored)
{
    // The step's sign picks the method. " -7x" reads as -7 and goes down to -8; "abc" reads as 0
    // and goes up to 1. "99999999999" is first held at 2147483647, then lowered to 2147483646. At
    // either end of int the value stays put instead of wrapping, and a read-only item returns its
    // unchanged 7.
    struct Case {
        const wchar_t* before; // null: missing
        int readonly, step;
        int result;
        const char* stored;
    } cases[] = {
        {nullptr, 0, 1, 1, "1"},      {nullptr, 0, -1, -1, "-1"}, {L"41", 0, 1, 42, "42"},
        {L"abc", 0, 1, 1, "1"},       {L" -7x", 0, -1, -8, "-8"}, {L"7", 1, 1, 7, "7"},
        {L"2147483647", 0, 1, INT_MAX, "2147483647"},           {L"99999999999", 0, -1, INT_MAX - 1, "2147483646"},
        {L"-2147483648", 0, -1, INT_MIN, "-2147483648"},
    };
    for (const Case& c : cases) {
        Repo().Clear();
        if (c.before)
            Repo().SetValue(L"N", L"n", c.before, 0, c.readonly);
        const int got = c.step > 0 ? Repo().IncrementValue(L"N", L"n") : Repo().DecrementValue(L"N", L"n");
        EXPECT_EQ(c.result, got) << (c.before ? U8(c.before) : "missing");
        EXPECT_EQ(c.stored, Value(L"N", L"n")) << (c.before ? U8(c.before) : "missing");
    }
}

TEST_F(CRepositoryTest, LevelsAttributesPoliciesAndMaps)
{
    Repo().SetValue(L"L", L"a", L"1");
    Repo().SetValue(L"L/S", L"b", L"2");
    Repo().SetValue(L"L", L"", L"unnamed");
    Text info;
    EXPECT_TRUE(Repo().GetLevelChildInfo(L"L", info));
    // Item and child level names are joined by "|". The unnamed item is left out, and so is b,
    // which lies one level deeper.
    EXPECT_EQ(L"a|S", info);
    Repo().SetValue(L"Empty/E", L"e", L"1");
    EXPECT_TRUE(Repo().DeleteValue(L"Empty/E", L"e"));
    // A level that exists but has no children answers false like a missing one, and the text left
    // from the call before is cleared.
    EXPECT_FALSE(Repo().GetLevelChildInfo(L"Empty/E", info));
    EXPECT_EQ(L"", info);
    EXPECT_FALSE(Repo().GetLevelChildInfo(L"Missing", info));

    // Null and empty text mean different things: null when the level is missing, empty when the
    // level exists without the attribute.
    EXPECT_EQ("<null>", Take(Repo().GetAttribute(L"Missing", L"type")));
    EXPECT_EQ("", Take(Repo().GetAttribute(L"L", L"type")));
    Repo().SetAttribute(L"L", L"type", L"MultiInstance");
    EXPECT_EQ("MultiInstance", Take(Repo().GetAttribute(L"L", L"type")));
    Repo().SetAttribute(L"Missing", L"type", L"x");
    EXPECT_EQ("<null>", Take(Repo().GetLevel(L"Missing")));

    CRepository2::TextMap map{{L"a", L"kept"}};
    Repo().GetAllInMap(map, L"L");
    // Keys the caller's map already holds win over the repository, so a stays "kept" although the
    // level stores 1. The unnamed item is added, and the child level S is not descended into.
    EXPECT_EQ((CRepository2::TextMap{{L"", L"unnamed"}, {L"a", L"kept"}}), map);

    int n = 0;
    // On a miss the default still reaches the output, so n is usable although the call returns
    // false.
    EXPECT_FALSE(Repo().GetPolicy(L"Pol", L"k", 5, &n));
    EXPECT_EQ(5, n);
    Repo().SetPolicy(L"Pol", L"k", 12);
    EXPECT_TRUE(Repo().GetPolicy(L"Pol", L"k", 5, &n));
    EXPECT_EQ(12, n);
    EXPECT_EQ("12", Value(L"Policy/Pol", L"k"));
    Text cmd = L"yes";
    Repo().SetCmdlineOption(L"CMDLINE_RUN_SCRIPTS", cmd);
    Text out;
    EXPECT_TRUE(Repo().GetCmdlineOption(L"CMDLINE_RUN_SCRIPTS", out));
    EXPECT_EQ(L"yes", out);
    EXPECT_EQ("yes", Value(L"CmdLine/CMDLINE_OPTIONS", L"CMDLINE_RUN_SCRIPTS"));
    CRepository2::TextMap globals{{L"g2", L"b"}, {L"g1", L"a"}};
    Repo().UpdateFromMap(globals);
    EXPECT_TRUE(Repo().GlobalGet(L"g1", out));
    EXPECT_EQ(L"a", out);
    EXPECT_FALSE(Repo().GlobalGet(L"none", out));
    EXPECT_EQ(L"", out);

    // The calls below that name no path work on this level, including DeleteLevel without
    // arguments, which removes it.
    Repo().SetWorkingPath(L"W/X");
    Repo().SetValue(L"w", L"1");
    EXPECT_EQ("1", Value(L"W/X", L"w"));
    EXPECT_EQ(2, Repo().IncrementValue(L"w"));
    EXPECT_TRUE(Repo().DeleteLevel());
    EXPECT_EQ("<null>", Value(L"W/X", L"w"));
}

TEST_F(CRepositoryTest, DeleteLevelByAttrRemovesAtAnyDepthAndSaves)
{
    Repo().SetValue(L"Top", L"x", L"1", 1, 0);
    // Stored as "A1" but removed by a search for "a1": attribute values are compared without
    // regard to case, while "a2" has to survive.
    Repo().SetAttribute(L"Top", L"ActionID", L"A1");
    Repo().SetValue(L"Keep/Mid", L"y", L"1", 1, 0);
    Repo().SetValue(L"Keep/Mid/Deep", L"z", L"1", 1, 0);
    Repo().SetAttribute(L"Keep/Mid/Deep", L"ActionID", L"a1");
    Repo().SetValue(L"Gone/Only", L"w", L"1", 1, 0);
    Repo().SetAttribute(L"Gone/Only", L"ActionID", L"a1");
    Repo().SetValue(L"Other", L"v", L"1", 1, 0);
    Repo().SetAttribute(L"Other", L"ActionID", L"a2");

    EXPECT_TRUE(Repo().DeleteLevelByAttr(L"ActionID", L"a1"));
    EXPECT_EQ("<null>", Value(L"Top", L"x"));
    EXPECT_EQ("<null>", Value(L"Keep/Mid/Deep", L"z"));
    // Mid keeps its own item y, so only Deep is cut out of this branch; Gone had nothing but the
    // removed level and goes with it.
    EXPECT_EQ("1", Value(L"Keep/Mid", L"y"));
    EXPECT_EQ("<null>", Take(Repo().GetLevel(L"Gone"))) << "emptied parents go too";
    EXPECT_EQ("1", Value(L"Other", L"v"));
    EXPECT_FALSE(Repo().DeleteLevelByAttr(L"ActionID", L"a1"));

    // Saved: after a restart the removed levels stay away.
    CRepository2 restarted;
    // Needed before Restore, because the relative file name below is looked up under the base
    // folder.
    restarted.SetAgentFolders(EngineAgentFolders);
    Text path = L"Repository.xml";
    ASSERT_TRUE(restarted.Restore(path));
    EXPECT_EQ("<null>", Take(restarted.GetValue(L"Keep/Mid/Deep", L"z")));
    EXPECT_EQ("1", Take(restarted.GetValue(L"Keep/Mid", L"y")));
    EXPECT_EQ("1", Take(restarted.GetValue(L"Other", L"v")));
}

TEST_F(CRepositoryTest, SecretValuesAreMaskedInTheLog)
{
    // The two secrets carry values that occur nowhere else in the test, so finding one in the log
    // can only mean it was written there. The names mix upper and lower case; the name stays
    // readable and the value becomes eight asterisks.
    Repo().SetValue(L"Globals", L"ProxyPassword", L"hunter2");
    Repo().SetValue(L"Globals", L"api_TOKEN", L"tok-123");
    Repo().SetValue(L"Globals", L"Colour", L"blue");
    const std::string log = Logged();
    EXPECT_EQ(std::string::npos, log.find("hunter2"));
    EXPECT_EQ(std::string::npos, log.find("tok-123"));
    EXPECT_NE(std::string::npos, log.find("ProxyPassword = ********"));
    EXPECT_NE(std::string::npos, log.find("Colour = blue"));
}

// ---------------------------------------------------------------------------
// The file

// A tree with every case of the persistent subset: flags, attributes, a
// level without persistent items, an empty level before persistent items,
// a level whose name holds a separator.
void FillForPersistence(CRepository2& r)
{
    // Attributes follow the values because SetAttribute does not create levels. The last two
    // arguments of SetValue are the persist and read-only flags, and only items with persist 1
    // belong in the saved subset.
    r.SetValue(L"A/B", L"x", L"1", 1, 1);
    r.SetValue(L"A/B", L"temp", L"t", 0, 0);
    r.SetAttribute(L"A", L"ActionID", L"act-7");
    r.SetAttribute(L"A/B", L"type", L"SingleInstance");
    r.SetValue(L"NoPersist", L"n", L"v", 0, 0);
    r.SetAttribute(L"NoPersist", L"type", L"MultiInstance");
    r.SetValue(L"Empty", L"e", L"v", 0, 0);
    r.DeleteValue(L"Empty", L"e");
    r.SetValue(L"After", L"a", L"x<&>\"y", 1, 0);
    r.SetValue(L"Odd\\Name/Inner", L"i", L"1", 1, 0);
}

TEST_F(CRepositoryTest, PersistentSubsetMatchesTheGoldenFileAndComesBack)
{
    Repo().SetValue(L"Only", L"temp", L"1");
    EXPECT_EQ(L"<Repository/>\r\n", Repo().Serialize()) << "nothing persistent";
    FillForPersistence(Repo());
    const Text text = Repo().Serialize();
    EXPECT_EQ(Golden("repository_persistent.xml"), Unix(U8(text)));
    // FileText gives the readable text of the saved file, which must equal what Serialize
    // returned; the raw bytes compared next must differ from it.
    EXPECT_EQ(U8(text), FileText(File()));
    EXPECT_NE(U8(text), QvTest::ReadFileBytes(File())) << "the file is encrypted";

    CRepository2 restarted;
    restarted.SetAgentFolders(EngineAgentFolders);
    Text path = L"Repository.xml";
    ASSERT_TRUE(restarted.Restore(path));
    EXPECT_EQ("1", Take(restarted.GetValue(L"A/B", L"x")));
    EXPECT_TRUE(restarted.IsReadOnly(L"A/B", L"x"));
    EXPECT_EQ("<null>", Take(restarted.GetValue(L"A/B", L"temp")));
    // A level whose items are all non-persistent is dropped with its attributes, so its type does
    // not come back either.
    EXPECT_EQ("<null>", Take(restarted.GetLevel(L"NoPersist")));
    EXPECT_EQ("act-7", Take(restarted.GetAttribute(L"A", L"ActionID")));
    EXPECT_EQ("x<&>\"y", Take(restarted.GetValue(L"After", L"a")));
    // "Odd\Name" is one level still: found through "/" splitting only.
    EXPECT_EQ("1", Take(restarted.GetValue(L"Odd\\Name/Inner", L"i")));
    EXPECT_EQ("<null>", Take(restarted.GetLevel(L"Odd")));

    // A reader turns a literal line break or tab in an attribute into a space.
    Repo().SetValue(L"After", L"lines", L"a\r\nb\tc\n", 1, 0);
    // Carriage return, line feed and tab are written as the character references 13, 10 and 9,
    // which a reader hands back unchanged. The restart below proves the round trip.
    EXPECT_NE(std::string::npos, FileText(File()).find("value=\"a&#13;&#10;b&#9;c&#10;\"")) << "as CMarkup writes them";
    CRepository2 again;
    again.SetAgentFolders(EngineAgentFolders);
    ASSERT_TRUE(again.Restore(path));
    EXPECT_EQ("a\r\nb\tc\n", Take(again.GetValue(L"After", L"lines")));
}

TEST_F(CRepositoryTest, PersistentSubsetKeepsNonAsciiTextAndDropsEveryCaseOfName)
{
    Repo().SetValue(L"Caf\u00e9", L"n\u00e4me", L"\U0001F600 <'>", 1, 0);
    Repo().SetAttribute(L"Caf\u00e9", L"\u00fcnit", L"\u4e2d");
    // The level's own name is written as its name attribute, so a further attribute called name,
    // in whatever case, is left out of the file. "NAME" is therefore missing from the expected
    // text.
    Repo().SetAttribute(L"Caf\u00e9", L"NAME", L"not written");
    const std::wstring expected = L"<Repository>\r\n<level name=\"Caf\u00e9\" \u00fcnit=\"\u4e2d\">\r\n"
                                  L"<data name=\"n\u00e4me\" value=\"\U0001F600 &lt;&apos;&gt;\" persist=\"1\" "
                                  L"readonly=\"0\"/>\r\n</level>\r\n</Repository>\r\n";
    EXPECT_EQ(expected, std::wstring(Repo().Serialize()));
    EXPECT_EQ(U8(expected), FileText(File()));
    Repo().SetValue(L"Caf\u00e9", L"n\u00e4me", L"\u00e9t\u00e9");
    EXPECT_NE(std::string::npos, FileText(File()).find(U8(L"value=\"\u00e9t\u00e9\"")))
        << "a change saves through the same path";

    CRepository2 restarted;
    restarted.SetAgentFolders(EngineAgentFolders);
    Text path = L"Repository.xml";
    ASSERT_TRUE(restarted.Restore(path));
    EXPECT_EQ(U8(L"\u00e9t\u00e9"), Take(restarted.GetValue(L"Caf\u00e9", L"n\u00e4me")));
    EXPECT_EQ(U8(L"\u4e2d"), Take(restarted.GetAttribute(L"Caf\u00e9", L"\u00fcnit")));
}

TEST_F(CRepositoryTest, SavesFollowTheFlagsAndOneHoldWritesOnce)
{
    // The counter runs through the whole test, so the numbers add up: kept is created (1) and
    // changed (2), gone is created (3) and flagged 2 (4), then flagged 0 (5) and deleted (6).
    CWriteCounter writes(Base(), "Repository.xml");
    Repo().SetValue(L"L", L"plain", L"1");
    Repo().SetValue(L"L", L"plain", L"2");
    EXPECT_EQ(0, writes.Writes()) << "items that are not persistent do not save";
    Repo().SetValue(L"L", L"kept", L"1", 1, 0);
    EXPECT_EQ(1, writes.Writes()) << "value, flag and flag: one write";
    Repo().SetValue(L"L", L"kept", L"2");
    EXPECT_EQ(2, writes.Writes()) << "a persistent item saves when it changes, persist-all off";
    Repo().SetReadOnly(L"L", L"kept", 0);
    // Still 2: the flag was already 0, so setting it again changes nothing and writes nothing.
    EXPECT_EQ(2, writes.Writes());
    Repo().SetValue(L"L", L"loose", L"1");
    Repo().SetReadOnly(L"L", L"loose", 1);
    EXPECT_EQ(2, writes.Writes()) << "flags of items that are not persistent do not save";
    Repo().SetValue(L"L", L"gone", L"1", 1, 0);
    Repo().SetReadOnly(L"L", L"gone", 2);
    EXPECT_EQ(4, writes.Writes()) << "the file holds a persistent item's flags";
    EXPECT_NE(std::string::npos, FileText(File()).find("name=\"gone\" value=\"1\" persist=\"1\" readonly=\"2\""));
    ASSERT_TRUE(Repo().SetReadOnly(L"L", L"gone", 0));
    ASSERT_TRUE(Repo().DeleteValue(L"L", L"gone"));
    EXPECT_EQ(6, writes.Writes()) << "a deleted persistent item must not come back at the next start";
    EXPECT_EQ(std::string::npos, FileText(File()).find("name=\"gone\""));

    Repo().SetPersistAll(true);
    // This one change brings the count from 6 to 7, so switching persist-all on did not write by
    // itself. The item is not persistent, yet with persist-all on it is saved.
    Repo().SetValue(L"L", L"plain", L"3");
    EXPECT_EQ(7, writes.Writes());
    EXPECT_NE(std::string::npos, FileText(File()).find("name=\"plain\" value=\"3\"")) << "the whole document";
    Text path = Text(W(Base() + "/other.xml"));
    Repo().Serialize(path);
    EXPECT_EQ(7, writes.Writes()) << "Serialize(path) writes that path";
    EXPECT_NE(std::string::npos, FileText(Base() + "/other.xml").find("name=\"plain\" value=\"3\""));

    Repo().SetPersistAll(false);
    Text empty;
    EXPECT_EQ(L"", Repo().Serialize(empty));
    path = Text(W(Base() + "/subset.xml"));
    Repo().Serialize(path);
    // With persist-all off, saving to a named path writes just the persistent items: kept is there
    // and plain is not.
    const std::string subset = FileText(Base() + "/subset.xml");
    EXPECT_NE(std::string::npos, subset.find("name=\"kept\""));
    EXPECT_EQ(std::string::npos, subset.find("name=\"plain\""));
    EXPECT_EQ(7, writes.Writes());
}

TEST_F(CRepositoryTest, RelativePathsLieBelowTheBaseFolderAndFailuresAreLogged)
{
    Repo().SetSerializePath(L"Data\\Repo.xml");
    // The folder is made by the test. The next step names a folder that does not exist and expects
    // the save to fail, so the repository is not expected to create folders.
    std::filesystem::create_directories(Base() + "/Data");
    Repo().SetValue(L"L", L"k", L"1", 1, 0);
    EXPECT_NE(std::string::npos, FileText(Base() + "/Data/Repo.xml").find("name=\"k\""));

    Repo().SetSerializePath(L"Missing/Repo.xml");
    // k has been persistent since its creation, so this plain change triggers a save without
    // passing flags. The failure appears in the log and is not thrown to the caller.
    Repo().SetValue(L"L", L"k", L"2");
    EXPECT_NE(std::string::npos, Logged().find("ERROR [CRepository2::Serialize] not saved: Cannot write '" + Base() +
                                               "/Missing/Repo.xml': The system cannot find"));

    // Takes the base folder away. A relative name then has nowhere to go, and the save has to be
    // refused instead of landing in the process's current folder.
    SetEngineAgentFolders(Platform::CAgentFolders());
    Repo().SetSerializePath(L"Repository.xml");
    Repo().SetValue(L"L", L"k", L"3");
    EXPECT_FALSE(std::filesystem::exists("Repository.xml")) << "never the current folder";
    EXPECT_NE(std::string::npos, Logged().find("no base data folder is set"));
}

struct RestoreCase {
    const char* what;
    // Prepares the file for the case, given its full path. The cases that fill a second repository
    // ignore the path, because that repository saves to the same file by itself.
    std::function<void(const std::string& file)> make; // null: no file
    bool ok;
    bool movedAside;
};

TEST_F(CRepositoryTest, RestoreLoadsGoodFilesAndKeepsBadOnesAside)
{
    const RestoreCase cases[] = {
        {"written with persist-all off",
         [](const std::string&) {
             CRepository2 r;
             r.SetAgentFolders(EngineAgentFolders);
             FillForPersistence(r);
         },
         true, false},
        {"plain XML", [](const std::string& f) { QvTest::WriteFileBytes(f, "<Repository><level name=\"A\"><level name=\"B\"><data name=\"x\" value=\"1\" persist=\"1\" readonly=\"1\"/></level></level></Repository>"); }, true, false},
        {"missing", nullptr, false, false},
        {"not XML", [](const std::string& f) { QvTest::WriteFileBytes(f, "garbage <<<"); }, false, true},
        {"empty", [](const std::string& f) { QvTest::WriteFileBytes(f, ""); }, false, true},
        {"encrypted, damaged",
         [](const std::string& f) {
             CRepository2 r;
             r.SetAgentFolders(EngineAgentFolders);
             FillForPersistence(r);
             std::string bytes = QvTest::ReadFileBytes(f);
             // Flips a single bit in the middle, so the length stays the same and only the content
             // is damaged.
             bytes[bytes.size() / 2] ^= 0x40;
             QvTest::WriteFileBytes(f, bytes);
         },
         false, true},
    };
    for (const RestoreCase& c : cases) {
        // Starts from an empty folder, or files set aside by earlier cases would be counted again.
        std::filesystem::remove_all(Base());
        std::filesystem::create_directories(Base());
        if (c.make)
            c.make(File());
        // Read before Restore, which may move the file; the copy set aside must hold exactly these
        // bytes.
        const std::string before = QvTest::ReadFileBytes(File());
        Repo().Clear();
        // Not persistent, so it does not overwrite the prepared file. It has to be gone after
        // Restore whether or not the load succeeds.
        Repo().SetValue(L"Stale", L"s", L"1");
        Text path = L"Repository.xml";
        EXPECT_EQ(c.ok, Repo().Restore(path)) << c.what;
        EXPECT_EQ("<null>", Value(L"Stale", L"s")) << c.what;
        if (c.ok) {
            EXPECT_EQ("1", Value(L"A/B", L"x")) << c.what;
            EXPECT_EQ("<null>", Value(L"A/B", L"temp")) << c.what;
            continue;
        }
        EXPECT_EQ(std::string::npos, Doc().find("<level")) << c.what;
        std::vector<std::string> aside;
        for (const auto& e : std::filesystem::directory_iterator(Base()))
            if (e.path().filename().string().rfind("Repository.xml.bad-", 0) == 0)
                aside.push_back(e.path().string());
        // Ends the test on a mismatch, because the checks below read aside[0].
        ASSERT_EQ(c.movedAside ? 1u : 0u, aside.size()) << c.what;
        if (!c.movedAside)
            continue;
        EXPECT_EQ(before, QvTest::ReadFileBytes(aside[0])) << c.what;
        // Checks the last 16 characters of the name: digits, T and Z are allowed and nothing else.
        EXPECT_EQ(std::string::npos, aside[0].find_first_not_of("0123456789TZ", aside[0].size() - 16)) << aside[0];
        EXPECT_NE(std::string::npos, Logged().find("ERROR [CRepository2::Restore] cannot load '" + File() + "'")) << c.what;
        // A persistent item forces a save after the failed load. It has to create a new file under
        // the usual name and leave the one set aside untouched.
        Repo().SetValue(L"New", L"n", L"1", 1, 0);
        EXPECT_EQ(before, QvTest::ReadFileBytes(aside[0])) << "no save writes over it: " << c.what;
        EXPECT_NE(std::string::npos, FileText(File()).find("name=\"n\"")) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Subscriptions

struct CHandlerRecord {
    static std::vector<std::string>& Calls()
    {
        static std::vector<std::string> calls;
        return calls;
    }
    // Joins the three arguments with "|", so one string per call shows both the content and the
    // order of the notifications.
    static void Handler(const wchar_t* path, const wchar_t* name, const wchar_t* destination)
    {
        Calls().push_back(U8(path) + "|" + U8(name) + "|" + U8(destination));
    }
};

TEST_F(CRepositoryTest, SubscribersAreToldFromTheNameToTheTopLevel)
{
    // Subscriptions compare path text, unlike values: "A\B" and "A/B" are separate here. For "A\B"
    // the order is the bare name, the item, its level and then the parent A. "A/B" does not climb
    // to A, because the backslash alone separates levels here.
    Repo().SetOnChangeNotifyInternal(L"A", nullptr, L"level-A");
    Repo().SetOnChangeNotifyInternal(L"A\\B", nullptr, L"level-A\\B");
    Repo().SetOnChangeNotifyInternal(L"A/B", nullptr, L"level-A/B");
    Repo().SetOnChangeNotifyInternal(L"A\\B", L"n", L"item");
    // Registered a second time with the same destination; the expected calls list it once.
    Repo().SetOnChangeNotifyInternal(L"A\\B", L"n", L"item"); // once only
    Repo().SetOnChangeNotifyInternal(L"", L"n", L"bare");
    Repo().SetOnChangeNotifyInternal(L"", L"", L"nothing");
    struct Case {
        const wchar_t* path;
        std::vector<std::string> calls;
    } cases[] = {
        {L"A\\B", {"|n|bare", "A\\B|n|item", "A\\B|n|level-A\\B", "A|n|level-A"}},
        {L"A/B", {"|n|bare", "A/B|n|level-A/B"}},
    };
    for (const Case& c : cases) {
        CHandlerRecord::Calls().clear();
        Repo().OnChangeStartCallback(c.path, L"n", &CHandlerRecord::Handler);
        EXPECT_EQ(c.calls, CHandlerRecord::Calls()) << U8(c.path);
    }

    Repo().SetOnChangeRemoveInternal(L"A\\B", L"n", L"item");
    Repo().SetValueOnChangeDestNotify(L"P", L"n", L"dest", L"append");
    // An unknown mode is stored as overwrite, as the expected call shows, while "append" above is
    // kept.
    Repo().SetValueOnChangeDestNotify(L"P", L"n", L"", L"bogus");
    CHandlerRecord::Calls().clear();
    Repo().OnChangeStartCallback(L"P", L"n", &CHandlerRecord::Handler);
    EXPECT_EQ((std::vector<std::string>{"|n|bare", "P|n|dest@destination@append", "P|n|0@destination@overwrite"}),
              CHandlerRecord::Calls());
    Repo().SetValueOnChangeDestRemove(L"P", L"n", L"dest");
    // With one argument the destination alone selects what to remove: "bare" was registered
    // without a path and is missing from both later notifications.
    Repo().SetOnChangeRemoveInternal(L"bare");
    CHandlerRecord::Calls().clear();
    Repo().OnChangeStartCallback(L"P", L"n", &CHandlerRecord::Handler);
    Repo().OnChangeStartCallback(L"A\\B", L"n", &CHandlerRecord::Handler);
    EXPECT_EQ((std::vector<std::string>{"P|n|0@destination@overwrite", "A\\B|n|level-A\\B", "A|n|level-A"}),
              CHandlerRecord::Calls());
    // Drops the remaining subscriptions, including level-A and level-A\B, which were still told a
    // moment ago, so the same notification now reaches nobody.
    Repo().CleanupCollection();
    CHandlerRecord::Calls().clear();
    Repo().OnChangeStartCallback(L"A\\B", L"n", &CHandlerRecord::Handler);
    EXPECT_TRUE(CHandlerRecord::Calls().empty());
}

} // namespace
