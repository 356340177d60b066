#pragma once
// Marks what the tray program exports to the libraries it loads (the skin
// helper) and what its small utility library offers a host.
#define TRAYLAMP_API __attribute__((visibility("default")))
