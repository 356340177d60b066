#pragma once
// The program's run: start-up (one copy, own named objects, folders,
// logging, repository), then the window or the headless view.
namespace Lookglass {

int RunLookglass(int argc, char** argv);

} // namespace Lookglass
