// Trailsift: gathers troubleshooting data as a task file describes it.
#include "collector/app/Collector.h"

int main(int argc, char** argv)
{
    Trailsift::CCollector collector;
    return collector.Main(argc, argv);
}
