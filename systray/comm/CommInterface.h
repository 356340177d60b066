#pragma once
// The wire shape of the host's interface: its methods in their order, each
// with its named inputs and outputs, from which the object checks calls and
// writes its introspection. Every method answers an int32 result code
// ("result") before the outputs listed here.
#include <string>
#include <vector>

namespace SysTray {

// One argument: its name and D-Bus type ('s', 'u', 'i' or 'b').
struct CCommArg {
    const char* name;
    char type;
    // For an optional input (only ever trailing ones), its value when the
    // caller leaves it out, as text; null for a required one. D-Bus knows
    // no optional arguments: the introspection shows the full form and the
    // object fills in what a shorter call left out.
    const char* byDefault = nullptr;
};

struct CCommMethod {
    const char* name;
    std::vector<CCommArg> in;
    std::vector<CCommArg> out;
};

// The methods in the interface's order.
const std::vector<CCommMethod>& CommMethods();
// The method called `name`; null when the interface has none.
const CCommMethod* FindCommMethod(const std::string& name);
// The D-Bus signature of a method's inputs, e.g. "si".
std::string CommInSignature(const CCommMethod& method);
// The <interface> element, indented as it sits in a <node>.
std::string CommInterfaceElement();
// A whole introspection document holding the one interface.
std::string CommInterfaceDocument();

} // namespace SysTray
