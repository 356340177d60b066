// The merged table that luaopen_sysbind registers. luaL_register stores the
// entries in order and a later one of a name silently replaces an earlier
// one (and the constants, stored after, replace a function of their name),
// so the lists of the areas must not share a name.
#include "luawin/core/Module.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(SysbindTableTest, FunctionNamesAreUnique)
{
    const std::vector<luaL_Reg> all = Sysbind::AllFunctions();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().name, nullptr) << "the list ends with {nullptr, nullptr}";
    EXPECT_EQ(all.back().func, nullptr) << "the list ends with {nullptr, nullptr}";

    std::map<std::string, int> seen;
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const luaL_Reg& f = all[i];
        ASSERT_NE(f.name, nullptr) << "entry " << i << " has no name: a list ends early";
        EXPECT_NE(f.name[0], '\0') << "entry " << i << " has an empty name";
        EXPECT_NE(f.func, nullptr) << f.name << " has no function";
        ++seen[f.name];
    }
    for (const auto& [name, count] : seen)
        EXPECT_EQ(count, 1) << "sysbind." << name << " is registered " << count
                            << " times: the last silently replaces the others";
    for (std::size_t i = 0; i < Sysbind::kConstantCount; ++i)
        EXPECT_EQ(seen.count(Sysbind::kConstants[i].name), 0u)
            << "the constant sysbind." << Sysbind::kConstants[i].name << " replaces the function of that name";
}

} // namespace
