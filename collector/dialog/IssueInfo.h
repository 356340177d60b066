#pragma once
// The issue description the dialog's user gives: when the problem happened
// and what it was. It is written to "<Norvik DataPath>/trailsiftinfo/info.txt"
// before the first task of a collection, so that a task can pick it up.
#include <cstddef>
#include <string>

namespace Trailsift {

class COutput;

struct CIssueInfo {
    std::string time;        // the date as shown, then the time when one was given
    std::string description; // UTF-8, at most kMaxDescription UTF-16 units
};

// The description box holds at most this many UTF-16 units.
inline constexpr std::size_t kMaxDescription = 5119;

// The start of a UTF-8 text that fits `max` UTF-16 units, whole characters
// only.
std::string LimitCharacters(const std::string& utf8, std::size_t max);

// The date text, followed with a time by " hh:mm:ss AM" (12-hour clock).
std::string FormatIssueTime(const std::string& dateText, bool hasTime, int hour, int minute, int second);

// The file's text: CR LF line ends, also inside the description.
std::string IssueInfoText(const CIssueInfo& info);

// Writes the file below `dataPath`, creating "trailsiftinfo" (one level
// only, 0700) and the file (0600) without following a link; a folder or
// file not owned by us (or a folder others may write to) is refused.
// Failures are reported as output lines. False when nothing was written.
bool WriteIssueInfo(COutput& out, const std::string& dataPath, const CIssueInfo& info);
// As above with the Norvik DataPath from the registry.
bool WriteIssueInfo(COutput& out, const CIssueInfo& info);

} // namespace Trailsift
