/*
 * Checks the mapping from errno values to Win32 codes, where several errno values may share a code
 * and unknown ones become 1, and the message text for a code.
 */
#include "platform/text/WinError.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace Platform;

TEST(WinError, ErrnoTable)
{
    const struct {
        int err;
        uint32_t code;
    } cases[] = {
        {0, 0},
        {ENOENT, 2},
        {EACCES, 5},
        {EPERM, 5},
        {EEXIST, 183},
        {ENOTEMPTY, 145},
        {EINVAL, 87},
        {ENOSPC, 112},
        {EBUSY, 170},
        {ETIMEDOUT, 1460},
        {EFBIG, 223},
        {ENOSYS, 120},
        {ENOTSOCK, 1}, // one the table does not know
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrnoToWin32(c.err), c.code) << c.err;
    EXPECT_EQ(Win32ErrorText(2), L"The system cannot find the file specified.\r\n");
    // An unknown code gives empty text, not a generic message.
    EXPECT_TRUE(Win32ErrorText(99999).empty());
}
