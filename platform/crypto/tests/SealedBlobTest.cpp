/*
 * Exercises sealing, unsealing and key derivation on real files under the temporary root that
 * CTempRootTest provides. The tests make, remove and chmod the machine key and the sealed files
 * themselves, then check both the result and, in places, errno. Where a failed call must not write
 * its output, `plain` is preset to "untouched" and compared afterwards. The last test uses a
 * stored key and blob to pin the sealed format.
 */
#include "platform/crypto/SealedBlob.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace QvTest;

namespace {
class SealedBlobTest : public CTempRootTest {};
} // namespace

TEST_F(SealedBlobTest, RoundTripNeedsSameKeyEntropyAndIntactBytes)
{
    // The explicit length keeps the zero byte inside: 4 + 1 + 4 + 1 = 10 bytes.
    const std::string secret("user\0pass\xff", 10);
    std::string sealed, plain = "untouched";
    ASSERT_TRUE(Platform::SealData(secret, "Mudrakes", sealed));
    EXPECT_EQ(std::string::npos, sealed.find("user"));

    struct stat st {};
    // The key file exists by now because the first SealData made it.
    ASSERT_EQ(0, ::stat(Platform::MachineKeyPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(Root() + "/etc/quorvane/machine.key", Platform::MachineKeyPath());

    ASSERT_TRUE(Platform::UnsealData(sealed, "Mudrakes", plain));
    EXPECT_EQ(secret, plain);

    plain = "untouched";
    EXPECT_FALSE(Platform::UnsealData(sealed, "Other", plain));
    std::string altered = sealed;
    // Byte 20 lies in the cipher text, which starts at 16 after the magic and the nonce and is 10
    // bytes long here.
    altered[20] ^= 1;
    EXPECT_FALSE(Platform::UnsealData(altered, "Mudrakes", plain));
    // 20 bytes are fewer than the 32 of the shortest blob, so this fails on length, before any
    // decryption.
    EXPECT_FALSE(Platform::UnsealData(sealed.substr(0, 20), "Mudrakes", plain));
    EXPECT_FALSE(Platform::UnsealData("", "Mudrakes", plain));
    EXPECT_EQ("untouched", plain);

    // Another machine key cannot open it.
    ASSERT_EQ(0, ::unlink(Platform::MachineKeyPath().c_str()));
    std::string other;
    // This seal makes a new key file. Without it the next unseal would fail for want of a key and
    // prove nothing about a wrong one.
    ASSERT_TRUE(Platform::SealData("x", "", other));
    EXPECT_FALSE(Platform::UnsealData(sealed, "Mudrakes", plain));
}

TEST_F(SealedBlobTest, KeyAndFilesThatOthersMayChangeAreRefused)
{
    const std::string file = Root() + "/etc/quorvane/auth.bin";
    ASSERT_TRUE(Platform::SealToFile(file, "secret", "e"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string plain;
    ASSERT_TRUE(Platform::UnsealFile(file, "e", plain));
    EXPECT_EQ("secret", plain);

    // 0620 adds group write, which the mask for sealed files forbids.
    ASSERT_EQ(0, ::chmod(file.c_str(), 0620));
    EXPECT_FALSE(Platform::UnsealFile(file, "e", plain));
    // Put right again, so that the next refusal can only come from the key.
    ASSERT_EQ(0, ::chmod(file.c_str(), 0600));

    // Group read would be accepted on a sealed file but is refused on the key.
    ASSERT_EQ(0, ::chmod(Platform::MachineKeyPath().c_str(), 0640));
    EXPECT_FALSE(Platform::UnsealFile(file, "e", plain));
    std::string sealed;
    EXPECT_FALSE(Platform::SealData("x", "e", sealed)) << "a key others may read is never used";
}

// Whatever stands in a sealed file's place fails at once and leaves `plain`
// as it was: a link, a FIFO without a writer (which must not block), a
// device, a (sparse) file past the size limit.
TEST_F(SealedBlobTest, OnlyARegularFileOfBoundedSizeIsRead)
{
    const std::string file = Root() + "/etc/quorvane/auth.bin";
    ASSERT_TRUE(Platform::SealToFile(file, "secret", "e"));
    const std::string link = Root() + "/link.bin", fifo = Root() + "/fifo.bin", big = Root() + "/big.bin";
    ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // A copy of a valid blob with the right mode, so that its size is the one thing left to
    // refuse. The mode must be set, since it is checked before the size and would give EPERM.
    WriteFileBytes(big, ReadFileBytes(file));
    ASSERT_EQ(0, ::chmod(big.c_str(), 0600));
    // One byte past the limit; truncate extends the file without writing data.
    ASSERT_EQ(0, ::truncate(big.c_str(), (16 << 20) + 1));
    const struct {
        std::string path;
        int err;
    } cases[] = {{link, ELOOP}, {fifo, EPERM}, {"/dev/zero", EPERM}, {big, EFBIG}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string plain = "untouched";
        int err = 0;
        // Runs on its own thread so that a blocking open shows up as a timeout, not a hung test.
        // errno belongs to each thread and must be copied inside the task.
        auto unseal = std::async(std::launch::async, [&] {
            const bool ok = Platform::UnsealFile(c.path, "e", plain);
            err = errno;
            return ok;
        });
        if (unseal.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A writer that comes and goes lets the open through to an end of file.
            const int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            ADD_FAILURE() << "UnsealFile blocked";
            // The task writes to `plain` and `err` of this pass, so it has to end before they go
            // out of scope.
            unseal.wait();
            continue;
        }
        EXPECT_FALSE(unseal.get());
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(plain, "untouched");
    }
}

// Each label gets a key of its own, none of them the machine key itself;
// without `create` a missing key is not made.
TEST_F(SealedBlobTest, DerivedKeysDifferByLabel)
{
    unsigned char a[32], b[32], again[32];
    // Nothing has been sealed yet, so there is no key, and the call must neither succeed nor leave
    // one behind.
    EXPECT_FALSE(Platform::DeriveMachineKey("xml-file", false, a));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_NE(0, ::access(Platform::MachineKeyPath().c_str(), F_OK));

    ASSERT_TRUE(Platform::DeriveMachineKey("xml-file", true, a));
    // Now `create` may be false, because the call above has made the key.
    ASSERT_TRUE(Platform::DeriveMachineKey("other", false, b));
    ASSERT_TRUE(Platform::DeriveMachineKey("xml-file", false, again));
    EXPECT_EQ(0, std::memcmp(a, again, sizeof a));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    const std::string raw = ReadFileBytes(Platform::MachineKeyPath());
    ASSERT_EQ(32u, raw.size());
    EXPECT_NE(0, std::memcmp(a, raw.data(), sizeof a));

    // 0604 lets others read the key. Even with `create` set the call must fail with EPERM and not
    // put a new key in its place.
    ASSERT_EQ(0, ::chmod(Platform::MachineKeyPath().c_str(), 0604));
    EXPECT_FALSE(Platform::DeriveMachineKey("xml-file", true, a));
    EXPECT_EQ(EPERM, errno);
}

// A blob and machine key that an earlier build wrote (tests/data): the
// format and the cipher may never change under sealed data on machines.
TEST_F(SealedBlobTest, OpensBlobSealedByEarlierBuilds)
{
    const std::string data = QV_TEST_PLATFORM_SOURCES "/crypto/tests/data/";
    // The stored key is written directly, without StoreFile, so the test makes the folders and
    // sets mode 0600 itself; LoadKey would refuse a wider mode.
    ASSERT_EQ(0, ::mkdir((Root() + "/etc").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((Root() + "/etc/quorvane").c_str(), 0755));
    WriteFileBytes(Platform::MachineKeyPath(), ReadFileBytes(data + "machine.key"));
    ASSERT_EQ(0, ::chmod(Platform::MachineKeyPath().c_str(), 0600));
    const std::string sealed = ReadFileBytes(data + "sealed_blob.bin");
    // 4 magic + 12 nonce + 15 cipher text + 16 tag.
    ASSERT_EQ(47u, sealed.size());

    std::string plain;
    ASSERT_TRUE(Platform::UnsealData(sealed, "Mudrakes", plain));
    EXPECT_EQ(std::string("golden secret\0\xff", 15), plain);
    // One changed letter in the entropy alters the associated data, so the tag no longer matches.
    EXPECT_FALSE(Platform::UnsealData(sealed, "Mudrakez", plain));
}
