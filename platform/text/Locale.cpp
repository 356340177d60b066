/*
 * Turns POSIX locale names into Windows language identifiers through a constant table, and picks
 * the locale name to look up from a user's environment. UserLanguageId chooses the variable and
 * passes its value to LocaleToLcid, which tries the full name and then the bare language. A result
 * of 0 means the table has no match, which differs from having no locale set at all.
 */
#include "platform/text/Locale.h"

#include <cstdlib>
#include <string>

namespace Platform {

uint32_t LocaleToLcid(std::string_view locale)
{
    // Cuts codeset and modifier, so "de_DE.UTF-8@euro" is looked up as "de_DE"; with neither
    // present the search gives npos and the whole name stays.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX")
        return 1033;
    struct Entry {
        const char* name;
        uint32_t lcid;
    };
    // Full names first; a language alone means its main country.
    static const Entry kTable[] = {
        {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"en_NZ", 5129},
        {"en_IE", 6153}, {"en_ZA", 7177}, {"en_IN", 16393}, {"de_DE", 1031}, {"de_CH", 2055},
        {"de_AT", 3079}, {"de_LU", 4103}, {"fr_FR", 1036}, {"fr_BE", 2060}, {"fr_CA", 3084},
        {"fr_CH", 4108}, {"es_ES", 3082}, {"es_MX", 2058}, {"es_AR", 11274}, {"it_IT", 1040},
        {"it_CH", 2064}, {"nl_NL", 1043}, {"nl_BE", 2067}, {"pt_BR", 1046}, {"pt_PT", 2070},
        {"sv_SE", 1053}, {"sv_FI", 2077}, {"da_DK", 1030}, {"nb_NO", 1044}, {"nn_NO", 2068},
        {"fi_FI", 1035}, {"pl_PL", 1045}, {"cs_CZ", 1029}, {"sk_SK", 1051}, {"hu_HU", 1038},
        {"ro_RO", 1048}, {"ru_RU", 1049}, {"uk_UA", 1058}, {"el_GR", 1032}, {"tr_TR", 1055},
        {"he_IL", 1037}, {"ar_SA", 1025}, {"ar_EG", 3073}, {"th_TH", 1054}, {"ja_JP", 1041},
        {"ko_KR", 1042}, {"zh_CN", 2052}, {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh_SG", 4100},
        {"bg_BG", 1026}, {"hr_HR", 1050}, {"sl_SI", 1060}, {"et_EE", 1061}, {"lv_LV", 1062},
        {"lt_LT", 1063}, {"vi_VN", 1066}, {"id_ID", 1057}, {"ca_ES", 1027}, {"hi_IN", 1081},
        {"en", 1033}, {"de", 1031}, {"fr", 1036}, {"es", 3082}, {"it", 1040}, {"nl", 1043},
        {"pt", 2070}, {"sv", 1053}, {"da", 1030}, {"nb", 1044}, {"no", 1044}, {"nn", 2068},
        {"fi", 1035}, {"pl", 1045}, {"cs", 1029}, {"sk", 1051}, {"hu", 1038}, {"ro", 1048},
        {"ru", 1049}, {"uk", 1058}, {"el", 1032}, {"tr", 1055}, {"he", 1037}, {"ar", 1025},
        {"th", 1054}, {"ja", 1041}, {"ko", 1042}, {"zh", 2052}, {"bg", 1026}, {"hr", 1050},
        {"sl", 1060}, {"et", 1061}, {"lv", 1062}, {"lt", 1063}, {"vi", 1066}, {"id", 1057},
        {"ca", 1027}, {"hi", 1081},
    };
    for (const Entry& e : kTable)
        if (locale == e.name)
            return e.lcid;
    // A country this table lacks: the language's main one.
    const std::size_t underscore = locale.find('_');
    // The shortened name holds no underscore, so this recurses once at most: "de_XX" retries as
    // "de" and gives 1031.
    if (underscore != std::string_view::npos && underscore > 0)
        return LocaleToLcid(locale.substr(0, underscore));
    return 0;
}

uint32_t UserLanguageId(const std::function<const char*(const char*)>& getenv)
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // An empty std::function tests false, which selects the process's own environment.
        const char* value = getenv ? getenv(name) : std::getenv(name);
        // The first non-empty variable decides even when its locale is unknown: LANG is not tried
        // after an unmatched LC_ALL.
        if (value && *value)
            return LocaleToLcid(value);
    }
    return LocaleToLcid("C");
}

} // namespace Platform
