// The user's message language from the environment, as the C library picks
// the locale of messages.
#include "platform/text/Locale.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

TEST(PlatformLocale, UserLanguageFollowsTheCLibrarysOrder)
{
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        uint32_t lcid;
    } cases[] = {
        {"nothing set: the C locale", {}, 1033},
        {"LANG alone", {{"LANG", "de_DE.UTF-8"}}, 1031},
        {"LC_MESSAGES before LANG", {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, 1036},
        {"LC_ALL before both", {{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "ja_JP.UTF-8"}}, 1041},
        {"an empty variable is unset", {{"LC_ALL", ""}, {"LANG", "pt_BR.UTF-8"}}, 1046},
        {"the country decides", {{"LANG", "zh_CN.UTF-8"}}, 2052},
        {"C.UTF-8 is English", {{"LANG", "C.UTF-8"}}, 1033},
        // An unknown language is no language: nothing English is made up.
        {"unknown", {{"LANG", "xx_YY.UTF-8"}}, 0},
        {"unknown wins over a known one below it", {{"LC_ALL", "xx"}, {"LANG", "en_US"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.lcid, Platform::UserLanguageId([&c](const char* name) -> const char* {
                      const auto found = c.env.find(name);
                      return found == c.env.end() ? nullptr : found->second.c_str();
                  }));
    }
}

} // namespace
