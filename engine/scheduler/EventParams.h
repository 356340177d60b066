#pragma once
// The parts of event handling that read text from outside the engine:
// the parameter document of an event message (process names, repository
// paths) going into a script's local data, and the REPOSITORY_CHANGE value
// of a mapping ("path" or "path|name").
#include <string>

class CScriptLocalData;

namespace SchedulerEvents {

enum class ParamsResult {
    Applied,    // "Event" and every named parameter stored
    NoParams,   // an empty document: "Event" alone, as meant
    Unparsable, // not a "Message" document: "Event" alone
    NotStored,  // the store refused "Event" (no usable document): nothing stored
};

// The text with every character that an XML document cannot hold (control
// characters other than TAB, LF and CR, surrogates, U+FFFE, U+FFFF, values
// past U+10FFFF) replaced by U+FFFD, so that it can always be stored.
std::wstring XmlSafe(const std::wstring& text);

// Puts "Event" = eventName, then "PARAM_" + Name = Value for each "Param"
// child with a non-empty "Name" of the document's root "Message", in
// document order. Values of earlier events that this one does not carry
// stay. NotStored, storing nothing, when the store refuses "Event".
ParamsResult ApplyEventParams(CScriptLocalData& data, const std::wstring& eventName, const std::wstring& params);

// A mapping's value split at its last "|" when that is not the first
// character; otherwise the whole value is the path and the name is empty.
void SplitRepositoryValue(const std::wstring& value, std::wstring& path, std::wstring& name);

// Whether a change of (path, name) matches a mapping's value: "P|N" matches
// P and N only, "P" alone matches P whatever the name.
bool RepositoryChangeMatches(const std::wstring& eventValue, const std::wstring& path, const std::wstring& name);

} // namespace SchedulerEvents
