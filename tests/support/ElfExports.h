#pragma once
// The functions a built shared library exports, read from its dynamic
// symbol table: what dlsym can find, without any tool installed on the
// machine.
#include <set>
#include <string>

namespace QvTest {

// The defined global functions with default or protected visibility in the
// dynamic symbol table of the 64-bit ELF file at `path`, by name as stored
// (C++ names mangled). False, with `error` set, when the file cannot be
// read or its headers point outside it.
bool ReadExportedFunctions(const std::string& path, std::set<std::string>& names, std::string& error);

// The same, only the names with C linkage (not mangled as C++).
bool ReadExportedCFunctions(const std::string& path, std::set<std::string>& names, std::string& error);

// The names of `names` that `others` lacks, joined by ", "; empty when none.
std::string NamesLacking(const std::set<std::string>& names, const std::set<std::string>& others);

} // namespace QvTest
