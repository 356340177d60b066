#include "platform/crypto/SealedBlob.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace QvTest;

namespace {
class SealedBlobTest : public CTempRootTest {};
} // namespace

TEST_F(SealedBlobTest, RoundTripNeedsSameKeyEntropyAndIntactBytes)
{
    const std::string secret("user\0pass\xff", 10);
    std::string sealed, plain = "untouched";
    ASSERT_TRUE(Platform::SealData(secret, "Mudrakes", sealed));
    EXPECT_EQ(std::string::npos, sealed.find("user"));

    struct stat st {};
    ASSERT_EQ(0, ::stat(Platform::MachineKeyPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(Root() + "/etc/quorvane/machine.key", Platform::MachineKeyPath());

    ASSERT_TRUE(Platform::UnsealData(sealed, "Mudrakes", plain));
    EXPECT_EQ(secret, plain);

    plain = "untouched";
    EXPECT_FALSE(Platform::UnsealData(sealed, "Other", plain));
    std::string altered = sealed;
    altered[20] ^= 1;
    EXPECT_FALSE(Platform::UnsealData(altered, "Mudrakes", plain));
    EXPECT_FALSE(Platform::UnsealData(sealed.substr(0, 20), "Mudrakes", plain));
    EXPECT_FALSE(Platform::UnsealData("", "Mudrakes", plain));
    EXPECT_EQ("untouched", plain);

    // Another machine key cannot open it.
    ASSERT_EQ(0, ::unlink(Platform::MachineKeyPath().c_str()));
    std::string other;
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

    ASSERT_EQ(0, ::chmod(file.c_str(), 0620));
    EXPECT_FALSE(Platform::UnsealFile(file, "e", plain));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0600));

    ASSERT_EQ(0, ::chmod(Platform::MachineKeyPath().c_str(), 0640));
    EXPECT_FALSE(Platform::UnsealFile(file, "e", plain));
    std::string sealed;
    EXPECT_FALSE(Platform::SealData("x", "e", sealed)) << "a key others may read is never used";
}
