#pragma once
// Marks what the portability library exports; everything else stays hidden.
#define BEDROCK_API __attribute__((visibility("default")))
