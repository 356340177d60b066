#pragma once
// Marks what the portability library exports: what the other deliverables call,
// or a documented interface. Everything else stays hidden.
#define BEDROCK_API __attribute__((visibility("default")))
// Keeps a member of an exported class inside the library: its internal
// helpers and the hooks of its own tests, which reach them through the
// library's objects.
#define BEDROCK_LOCAL __attribute__((visibility("hidden")))
