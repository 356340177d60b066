// Trailsift: gathers troubleshooting data as a task file describes it.
#include "collector/app/Collector.h"
#include "collector/ui/DialogSession.h"

#include <csignal>

int main(int argc, char** argv)
{
    // Output into a closed pipe (piped to `head`) must fail a write, not end
    // the program between the agent's stop and its start.
    ::signal(SIGPIPE, SIG_IGN);
    Trailsift::CCollector collector;
    collector.SetDialogRunner(Trailsift::RunCollectorDialog);
    return collector.Main(argc, argv);
}
