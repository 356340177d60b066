/*
 * Turns the arguments into an action for the host and supplies the help text. Parsing stops at the
 * first error, which comes back as action Usage with the reason in error; nothing is printed here.
 */
#include "host/core/CommandLine.h"

namespace Wardkeep {

CCommandLine ParseCommandLine(int argc, const char* const* argv)
{
    CCommandLine line;
    for (int i = 1; i < argc; ++i) {
        // A null entry is read as an empty string and so ends as an unknown argument.
        const std::string arg = argv[i] ? argv[i] : "";
        if (arg == "--foreground-log") {
            line.foregroundLog = true;
        } else if (arg == "--version" || arg == "--help") {
            // An information request stands alone: it never starts the service.
            if (argc != 2) {
                line.action = CCommandLine::Action::Usage;
                line.error = arg + " takes no other argument";
                return line;
            }
            line.action = arg == "--version" ? CCommandLine::Action::Version : CCommandLine::Action::Help;
        } else {
            line.action = CCommandLine::Action::Usage;
            line.error = "unknown argument \"" + arg + "\"";
            return line;
        }
    }
    // Without arguments the defaults stand: action Run, no copy of the log.
    return line;
}

std::string HelpText()
{
    return "Usage: wardkeep [--foreground-log]\n"
           "       wardkeep --version | --help\n"
           "Runs the agent's policy engine as a service until SIGTERM or SIGINT,\n"
           "or until the engine asks to be stopped.\n"
           "  --foreground-log  copy the log's INFO, WARN, ERROR and FATAL lines to stderr\n"
           "  --version         print the program's version and exit\n"
           "  --help            print this text and exit\n"
           "Environment: QUORVANE_ROOT, the machine root (default /).\n"
           "Exit codes: 0 stopped by a signal; 75 the engine asked to stop; 1 internal error;\n"
           "2 usage; 4 a folder cannot be made or written; 5 the engine did not start;\n"
           "6 another copy runs (or the uninstaller holds its lock).\n";
}

} // namespace Wardkeep
