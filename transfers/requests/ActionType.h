#pragma once
// The action code of a manifest record's action type name: "EXE" 1,
// "SHELL" 2, "UNZIP" 3, "ENCRYPT_DECRYPT" 4 (any letter case); another
// name 99, an empty one 0.
#include <string>

int ActionTypeFromName(const std::wstring& name);
