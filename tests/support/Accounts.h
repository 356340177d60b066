#pragma once
// The unprivileged account that tests drop to when they play a local user.
#include <sys/types.h>

namespace QvTest {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

} // namespace QvTest
