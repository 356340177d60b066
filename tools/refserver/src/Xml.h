#pragma once
// What a failed parse says, for problem lines.
#include <pugixml.hpp>

#include <string>

namespace QvRef {

inline std::string ParseProblem(const pugi::xml_parse_result& result)
{
    return std::string(result.description()) + " at byte " + std::to_string(result.offset);
}

} // namespace QvRef
