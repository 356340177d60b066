#pragma once
// Marks what the data access library exports: what the other deliverables call,
// or a documented interface. Everything else stays hidden.
#define VAULTROW_API __attribute__((visibility("default")))
// Keeps a member of an exported class inside the library: its internal
// helpers and the hooks of its own tests, which reach them through the
// library's objects.
#define VAULTROW_LOCAL __attribute__((visibility("hidden")))
