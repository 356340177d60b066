// Stands in for a program the tray starts: writes what it was started with
// to "<its own file>.argv" beside it, then ends:
//   cwd <working folder>
//   arg <argv[0]>
//   arg <argv[1]> ...
//   uid <real uid>
//   env <NAME=value> (each variable)
// The record is written under a temporary name and renamed, so a reader
// sees it whole or not at all.
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    char cwd[PATH_MAX] = {};
    if (n <= 0 || !::getcwd(cwd, sizeof cwd))
        return 2;
    const std::string record = std::string(self, static_cast<std::size_t>(n)) + ".argv";
    const std::string partial = record + ".part";
    std::string text = std::string("cwd ") + cwd + "\n";
    for (int i = 0; i < argc; ++i)
        text += std::string("arg ") + argv[i] + "\n";
    text += "uid " + std::to_string(::getuid()) + "\n";
    for (char** e = environ; *e; ++e)
        text += std::string("env ") + *e + "\n";
    FILE* file = std::fopen(partial.c_str(), "w");
    if (!file)
        return 3;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written || std::rename(partial.c_str(), record.c_str()) != 0)
        return 4;
    return 0;
}
