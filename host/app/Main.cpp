// wardkeep: the agent's service host. It prepares the agent's folders, runs
// the policy engine (Rulewright) in service mode and stops it on SIGTERM or
// SIGINT, or when the engine asks to be stopped.
//
// Usage: wardkeep [--foreground-log]
//        wardkeep --version | --help
//   --foreground-log  copy the log's INFO, WARN, ERROR and FATAL lines to
//                     stderr as well (for a run in a terminal)
//   --version         print "wardkeep <file version>" (the stamped version
//                     note) and exit 0
//   --help            print this text and exit 0
// Environment: QUORVANE_ROOT (the machine root, default "/").
// The base folder is <root>/var/lib/<CompanyName>/<ProductName>/, from
// HKLM "Software\Quorvane\Corrivon" in the file-backed registry.
//
// Exit codes (each error also gives one stderr line naming the path or the
// export, and why):
//   0   stopped by SIGTERM or SIGINT
//   75  the engine asked to be stopped (the unit restarts the service)
//   1   internal error (signals, poll, the version note)
//   2   usage: an unknown option or argument
//   4   a folder cannot be made or written (or the base folder is unknown)
//   5   the engine did not start
//   6   another copy runs (or tools/install.sh --uninstall holds its lock)
#include "host/core/ServiceHost.h"

int main(int argc, char** argv) { return Wardkeep::RunWardkeep(argc, argv); }
