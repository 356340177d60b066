// Lookglass: one inspection of this computer by the policy engine, shown in
// its window or, with --headless, as lines on stdout (exit 0 done, 1 start
// failed or another copy, 2 time-out, 3 zip failed; the window keeps 0).
#include "inspection/app/LookglassApp.h"

int main(int argc, char** argv) { return Lookglass::RunLookglass(argc, argv); }
