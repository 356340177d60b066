#pragma once
// Marks what the logging library exports; everything else stays hidden.
#define SCRIBBLER_API __attribute__((visibility("default")))
