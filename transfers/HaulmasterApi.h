#pragma once
// Marks what the file request manager exports: the extern "C" functions the
// engine calls (text as wchar_t*) and the classes another deliverable uses.
// Everything else stays hidden.
#define HAULMASTER_API __attribute__((visibility("default")))
// Keeps a member of an exported class inside the library: its internal
// helpers and the hooks of its own tests, which reach them through the
// library's objects.
#define HAULMASTER_LOCAL __attribute__((visibility("hidden")))
