#pragma once
// Marks what the policy engine exports: the extern "C" functions a host calls
// (text as wchar_t*) and the classes another deliverable uses. Everything
// else stays hidden.
#define RULEWRIGHT_API __attribute__((visibility("default")))
// Keeps a member of an exported class inside the library: its internal
// helpers and the hooks of its own tests, which reach them through the
// library's objects.
#define RULEWRIGHT_LOCAL __attribute__((visibility("hidden")))
