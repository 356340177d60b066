#pragma once
// The data access object path of the Vaultrow benchmark, and what both
// halves of the program share: how each benchmark is measured and how a
// pair of them is compared.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

// Each benchmark of this program: milliseconds, iterations chosen by wall
// time (the work waits on fsync), the whole process's CPU time beside it,
// and repetitions, so that the summary can give min and median.
void Measure(benchmark::internal::Benchmark* b);
// The same for one short call per iteration, in microseconds.
void MeasureCall(benchmark::internal::Benchmark* b);

// Min and median over the repetitions of one benchmark, in its own unit.
struct CBenchTimes {
    double wallMin = 0, wallMedian = 0, cpuMin = 0, cpuMedian = 0;
    const char* unit = "ms";
};

// Prints "ratio <a> / <b>: ..." for wall and CPU time when both ran.
void PrintRatio(const std::map<std::string, CBenchTimes>& times, const char* a, const char* b, const char* target);

// The due-action read's warm arms, `rounds` times one after the other.
void RegisterRunActions(int rounds);
// Its first call in a fresh process, each arm once per round, and the
// summary; EndRunActions removes what the fresh processes read.
void RunColdPairs(int rounds);
void EndRunActions();
// The fresh process of those arms: the program run with the flag, a mode
// and a folder.
bool IsRunActionsChild(int argc, char** argv);
int RunActionsChild(char** argv);

// The ratios of the data access objects to the raw statements.
void PrintDaoRatios(const std::map<std::string, CBenchTimes>& times);
