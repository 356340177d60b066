// "Inspect.zip" of a 200 MiB inspection folder (agent-like logs and a
// database-sized binary part) by the inspection's zip (64 KiB reads through
// the platform's writer), beside Info-ZIP `zip -r -6 -q` and the earlier
// way of 100-byte reads into minizip. Whole process against whole process:
// the inspection's zip in a fresh process of this program ("--zip-child")
// against Info-ZIP; warm against warm: the same zip in this process against
// minizip fed 100 bytes at a time. One run each per repetition, the arms
// interleaved; the ratios, min and median, follow the table.
//   bench_inspect_zip [--benchmark_repetitions=N] (5 by default)
// Counters: archive_bytes. The tree lies in QV_BENCH_DIR (default /var/tmp)
// and is removed at exit.
#include "bench/support/TreeMaker.h"
#include "inspection/session/InspectionZip.h"
#include "platform/text/Utf.h"
#include "platform/zip/ZipWriter.h"

#include <benchmark/benchmark.h>
#include <minizip/zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Builds one synthetic folder tree on first use and lets four benchmarks pack it, two inside this
// process and two by starting another. Timed is their common path: it makes sure the tree exists,
// deletes the previous archive, clocks a callable that returns success or failure, and records the
// archive's size. The archives lie beside the tree in the scratch folder, not inside it, so no arm
// packs its own or another's output. main either acts as the child that zips once and exits, or
// runs the benchmarks and compares them in pairs.
extern char** environ;

namespace {

constexpr std::size_t kMiB = 1u << 20;
// Keep this a multiple of 40: each half is written in whole files of 4 MiB or 20 MiB, so 210 would
// give a half of 105 MiB but six 20 MiB databases, 120 MiB.
constexpr std::size_t kTreeMiB = 200;

using QvBench::WriteFile;

std::string LogText(std::size_t size, unsigned seed)
{
    static const char* const kWhere[] = {"CRouter::Run", "CScheduler::OnTimer", "CScriptThread::Execute",
                                         "CLookglassDlg::OnTimer", "CRepository2::Save"};
    return QvBench::LogLines(size, seed, [](char* line, std::size_t capacity, unsigned n, unsigned x) {
        // The line number n drives the clock and x the other fields, so equal seeds can give equal
        // text; n = 3725 prints as day 01, 01:02:05.
        std::snprintf(line, capacity, "[2026-12-%02u %02u:%02u:%02u.%03u] %s [%s] action %u script %u in %u ms (%08x)\n",
                      1 + n / 100000 % 28, n / 3600 % 24, n / 60 % 60, n % 60, x % 1000,
                      QvBench::kLogLevels[(x >> 8) % 4], kWhere[(x >> 12) % 5], (x >> 4) % 5000, (x >> 9) % 40,
                      (x >> 3) % 90000, x);
    });
}

// Database-like pages: runs of structure, some text, some noise.
std::string PageBytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned x = seed * 2246822519u + 7;
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned wrap-around is the modulus of this generator. Its low bits repeat after short
        // periods, which is why the bytes below are taken from bits 20 and up.
        x = x * 1664525u + 1013904223u;
        const std::size_t inPage = i % 4096;
        // Each 4096-byte page holds 1024 bytes of noise, 2048 characters drawn from the 21 in the
        // string, and 1024 zeros, so hardly compressible and highly compressible stretches
        // alternate.
        bytes[i] = inPage < 1024 ? static_cast<char>(x >> 24) : inPage < 3072 ? "ABCDEFGHabcdefgh0123 "[(x >> 20) % 21] : 0;
    }
    return bytes;
}

const std::string& Base() { return QvBench::ScratchOnDisk("bench_inspect_zip"); }

// The inspection folder: Logs/ (half), Data/ and Policies/ (the rest).
const std::string& Tree()
{
    // The static's initializer runs once per process, so the arms here all pack the same files.
    static const std::string root = [] {
        const std::string r = Base() + "/SystemProbe";
        // The empty name comes first because it makes the root that the other three need as their
        // parent.
        for (const char* sub : {"", "/Logs", "/Data", "/Policies"})
            ::mkdir((r + sub).c_str(), 0755);
        const std::size_t half = kTreeMiB * kMiB / 2;
        // With a half of 100 MiB this makes 25 logs, and the loop below 5 databases; the file
        // number is also the seed, so the files differ from each other.
        for (std::size_t done = 0, n = 0; done < half; done += 4 * kMiB, ++n)
            WriteFile(r + "/Logs/Lucenta" + std::to_string(n) + ".log", LogText(4 * kMiB, static_cast<unsigned>(n)));
        for (std::size_t done = 0, n = 0; done < half; done += 20 * kMiB, ++n)
            WriteFile(r + "/Data/TalvoAgent" + std::to_string(n) + ".db", PageBytes(20 * kMiB, static_cast<unsigned>(n)));
        WriteFile(r + "/Policies/Repository.xml", LogText(64 * 1024, 99));
        return r;
    }();
    return root;
}

off_t FileSize(const std::string& path)
{
    // A missing archive counts as 0 bytes instead of stopping the benchmark.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

template <typename Fn>
void Timed(benchmark::State& state, const std::string& zip, Fn run)
{
    // Called before the loop so that writing the 200 MiB tree does not fall into the first arm's
    // time.
    const std::string& tree = Tree();
    (void)tree;
    for (auto _ : state) {
        ::unlink(zip.c_str());
        // The old archive is removed before the clock starts; Info-ZIP would otherwise update the
        // existing file instead of writing a new one.
        const auto start = std::chrono::steady_clock::now();
        const bool ok = run();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok)
            state.SkipWithError("zip failed");
    }
    state.counters["archive_bytes"] = static_cast<double>(FileSize(zip));
}

void BM_InspectZip(benchmark::State& state)
{
    const std::string zip = Base() + "/Inspect.zip";
    Timed(state, zip, [&] {
        return Lookglass::ZipInspectionFolder(Platform::Utf8ToWide(Tree()), Platform::Utf8ToWide(zip), nullptr);
    });
}

void BM_InspectZipProcess(benchmark::State& state)
{
    const std::string zip = Base() + "/Inspect-process.zip";
    // The returned time only tells success (0 or more) from failure; the figure reported is
    // Timed's own, taken around the whole call. Tree and archive go as arguments, so the child
    // builds no tree.
    Timed(state, zip, [&] { return QvBench::TimeWholeProcess({QvBench::SelfExe(), "--zip-child", Tree(), zip}) >= 0; });
}

void BM_InfoZip(benchmark::State& state)
{
    const std::string zip = Base() + "/infozip.zip";
    Timed(state, zip, [&] {
        // posix_spawn takes pointers to non-const char, hence the named strings, which must
        // outlive the call.
        std::string z = "/usr/bin/zip", r = "-r", six = "-6", q = "-q", out = zip, dot = ".";
        char* argv[] = {z.data(), r.data(), six.data(), q.data(), out.data(), dot.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Starting in the tree makes "." give entry names relative to it. The archive's path is
        // resolved from there too, so it has to be absolute.
        posix_spawn_file_actions_addchdir_np(&actions, Tree().c_str());
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // The rc test must come first: after a failed spawn pid may still be -1, and waitpid would
        // then wait for any child.
        return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
}

// The earlier way: minizip fed 100 bytes at a time.
bool AddTree100(zipFile zf, const std::string& folder, const std::string& prefix)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool ok = true;
    std::vector<char> chunk(100);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // Directories get no entry of their own; the prefix carries them, as in "Logs/" +
            // "Lucenta0.log". The call stands before "&& ok" so that an earlier failure does not
            // skip the rest.
            ok = AddTree100(zf, path, prefix + name + "/") && ok;
            continue;
        }
        zip_fileinfo info{};
        info.dosDate = Platform::DosDateTime(st.st_mtime);
        const std::string entry = prefix + name;
        // The default level is zlib's 6, the same as the -6 given to Info-ZIP; the final 1 turns
        // on zip64 for the entry.
        if (zipOpenNewFileInZip64(zf, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 1) != ZIP_OK)
            return false;
        FILE* in = std::fopen(path.c_str(), "rb");
        std::size_t n = 0;
        // The 100 bytes set the size of each minizip call, while stdio buffers the reads beneath:
        // a 20 MiB database takes 209,716 writes.
        while (in && (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0)
            ok = zipWriteInFileInZip(zf, chunk.data(), static_cast<unsigned>(n)) == ZIP_OK && ok;
        if (in)
            std::fclose(in);
        ok = zipCloseFileInZip(zf) == ZIP_OK && ok;
    }
    ::closedir(dir);
    return ok;
}

void BM_Minizip100ByteReads(benchmark::State& state)
{
    const std::string zip = Base() + "/reads100.zip";
    Timed(state, zip, [&] {
        zipFile zf = zipOpen64(zip.c_str(), APPEND_STATUS_CREATE);
        if (!zf)
            return false;
        const bool ok = AddTree100(zf, Tree(), "");
        // zipClose stands first so that it runs even after a failed entry: it writes the central
        // directory and releases the handle.
        return zipClose(zf, nullptr) == ZIP_OK && ok;
    });
}

} // namespace

double MinOf(const std::vector<double>& v) { return QvBench::Min(v); }

// One iteration makes each repetition a single archive, and manual time takes the figure from
// Timed's SetIterationTime.
BENCHMARK(BM_InspectZip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime()->ComputeStatistics("min", MinOf);
BENCHMARK(BM_InspectZipProcess)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->ComputeStatistics("min", MinOf);
BENCHMARK(BM_InfoZip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime()->ComputeStatistics("min", MinOf);
BENCHMARK(BM_Minizip100ByteReads)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->ComputeStatistics("min", MinOf);

int main(int argc, char** argv)
{
    // Handled before the benchmark library sees the arguments, so the child does nothing but zip;
    // its exit code carries the result back.
    if (argc == 4 && std::strcmp(argv[1], "--zip-child") == 0) // the measured side of BM_InspectZipProcess
        return Lookglass::ZipInspectionFolder(Platform::Utf8ToWide(argv[2]), Platform::Utf8ToWide(argv[3]), nullptr)
                   ? 0
                   : 1;
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    // The strings repeat the benchmark functions' names, so renaming a function means changing
    // them here as well.
    QvBench::PrintSideBySide(runs, "whole process: inspection zip / zip -r -6", "BM_InspectZipProcess", "BM_InfoZip");
    QvBench::PrintSideBySide(runs, "warm: inspection zip / minizip 100-byte reads", "BM_InspectZip",
                             "BM_Minizip100ByteReads");
    return 0;
}
