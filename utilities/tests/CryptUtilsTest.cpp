/*
 * Checks the symmetric cipher behind ICryptUtils on files in a temporary root. The same call
 * encrypts and decrypts, so a second pass over its output must give back the input. The block form
 * and the byte-stream form produce different data and have to be undone by their own kind. The
 * pass phrase comes from a file under the root if that file is private, and otherwise from a
 * default.
 */
#include "utilities/CryptUtils.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

class CryptUtilsTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        m_crypt = UTILS::ICryptUtils::Create();
    }
    std::wstring W(const std::string& name) const
    {
        // Widened byte by byte, which is right for ASCII paths.
        const std::string p = Root() + "/" + name;
        return std::wstring(p.begin(), p.end());
    }
    std::string Read(const std::string& name) const { return QvTest::ReadFileBytes(Root() + "/" + name); }
    void Write(const std::string& name, const std::string& data) const
    {
        QvTest::WriteFileBytes(Root() + "/" + name, data);
    }
    void SetPassPhrase(const std::string& phrase, mode_t mode) const
    {
        std::filesystem::create_directories(Root() + "/etc/quorvane");
        Write("etc/quorvane/cryptutils.passphrase", phrase);
        chmod((Root() + "/etc/quorvane/cryptutils.passphrase").c_str(), mode);
    }
    static std::string Sample(std::size_t size)
    {
        std::string s;
        // Gives 7, 38, 69 and so on. As 31 is odd, the pattern repeats after 256 bytes and by then
        // has held every byte value, NUL included.
        for (std::size_t i = 0; i < size; ++i)
            s += static_cast<char>(i * 31 + 7);
        return s;
    }
    boost::shared_ptr<UTILS::ICryptUtils> m_crypt;
};

TEST_F(CryptUtilsTest, FileFormsRoundTrip)
{
    // The sizes lie around a block of 1000 bytes: empty, one byte, one short, exact, and two and a
    // half blocks.
    for (std::size_t size : {0, 1, 999, 1000, 2500}) {
        const std::string data = Sample(size);
        Write("a", data);
        ASSERT_TRUE(m_crypt->EncryptDecryptFile(W("a"), W("b")));
        ASSERT_TRUE(m_crypt->EncryptDecryptFile(W("b"), W("c")));
        EXPECT_EQ(Read("b").size(), size);
        // A very short output can equal its input by chance, and an empty one does so anyway.
        if (size > 16) {
            EXPECT_NE(Read("b"), data);
        }
        EXPECT_EQ(Read("c"), data) << size;

        ASSERT_TRUE(m_crypt->EncryptDecryptStreamFile(W("a"), W("d")));
        ASSERT_TRUE(m_crypt->EncryptDecryptStreamFile(W("d"), W("e")));
        EXPECT_EQ(Read("e"), data) << size;
    }
}

TEST_F(CryptUtilsTest, KeyStreamRunsOnAcrossBlocks)
{
    const std::string block = Sample(1000);
    Write("a", block + block);
    ASSERT_TRUE(m_crypt->EncryptDecryptFile(W("a"), W("b")));
    const std::string out = Read("b");
    ASSERT_EQ(out.size(), 2000u);
    // Both halves of the input are equal, so equal halves here would mean that the key stream had
    // started again at byte 1000.
    EXPECT_NE(out.substr(0, 1000), out.substr(1000));
}

TEST_F(CryptUtilsTest, BlockAndByteFormsDiffer)
{
    const std::string data = Sample(64);
    Write("a", data);
    ASSERT_TRUE(m_crypt->EncryptDecryptFile(W("a"), W("block")));
    std::string bytes = data;
    ASSERT_TRUE(m_crypt->EncryptDecryptStreamData(bytes.data(), static_cast<unsigned long>(bytes.size())));
    EXPECT_NE(bytes, Read("block"));
    // Works in place, and the second call restores the text because the key stream starts afresh
    // with the call.
    ASSERT_TRUE(m_crypt->EncryptDecryptStreamData(bytes.data(), static_cast<unsigned long>(bytes.size())));
    EXPECT_EQ(bytes, data);
}

TEST_F(CryptUtilsTest, MissingInputCreatesNoOutput)
{
    // The input has to be found missing before the output is created, or an empty file would be
    // left behind.
    EXPECT_FALSE(m_crypt->EncryptDecryptFile(W("missing"), W("out1")));
    EXPECT_FALSE(m_crypt->EncryptDecryptStreamFile(W("missing"), W("out2")));
    EXPECT_FALSE(std::filesystem::exists(Root() + "/out1"));
    EXPECT_FALSE(std::filesystem::exists(Root() + "/out2"));
    Write("a", "x");
    EXPECT_FALSE(m_crypt->EncryptDecryptFile(W("a"), W("no/such/folder/out")));
}

TEST_F(CryptUtilsTest, PassPhraseSettingIsHonouredOnlyWhenPrivate)
{
    const std::string data = Sample(100);
    Write("a", data);
    ASSERT_TRUE(m_crypt->EncryptDecryptFile(W("a"), W("default")));
    SetPassPhrase("anotherpassphraseofthirtychars\n", 0644);
    ASSERT_TRUE(m_crypt->EncryptDecryptFile(W("a"), W("lax")));
    // Mode 0644 lets others read the phrase, so it is ignored and the default stays in force.
    EXPECT_EQ(Read("lax"), Read("default"));
    SetPassPhrase("anotherpassphraseofthirtychars\n", 0600);
    // m_crypt was made before the phrase was set, so the phrase cannot be fixed when the object is
    // created.
    ASSERT_TRUE(m_crypt->EncryptDecryptFile(W("a"), W("custom")));
    EXPECT_NE(Read("custom"), Read("default"));
    ASSERT_TRUE(m_crypt->EncryptDecryptFile(W("custom"), W("back")));
    EXPECT_EQ(Read("back"), data);
}

} // namespace
