#pragma once
// The data access object path of the Vaultrow benchmark.
#include <map>
#include <string>

// Prints "ratio <DAO benchmark> / <raw benchmark>: x" for each pair that ran.
void PrintDaoRatios(const std::map<std::string, double>& times);
