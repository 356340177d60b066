#pragma once
// Marks what the data access library exports; everything else stays hidden.
#define VAULTROW_API __attribute__((visibility("default")))
