#pragma once
// Marks what the utilities library exports; everything else stays hidden.
#define KITBAG_API __attribute__((visibility("default")))
