// refserver: the reference management server as a program. It serves a
// bundle folder until SIGINT or SIGTERM and prints one line per request;
// SIGHUP re-reads the bundle.
#include "tools/refserver/RefServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Together these bound the kept bodies at 1000 * 65536 = 65,536,000 bytes, with the other fields
// of each record on top. A 0 in either would lift that limit.
constexpr size_t kKeptRequests = 1000;
constexpr size_t kKeptBodyBytes = 64 * 1024;

const char kUsage[] =
    "usage: refserver --bundle DIR [--port N] [--tls-dir DIR | --http] [--reject-uploads] [--base-path /agent]";

// tlsDir holds a path from the start, so tlsDirGiven is what tells a typed --tls-dir from the
// default; ParseArguments needs it to refuse the option next to --http.
struct CArguments {
    QvRef::CRefServerOptions options;
    std::string tlsDir = "./refserver-tls";
    bool http = false;
    bool tlsDirGiven = false;
    bool rejectUploads = false;
    bool help = false;
};

// Takes decimal digits only and leaves port untouched on failure. The empty and length checks keep
// std::stoul from throwing: "99999" converts and then fails the range test, while "00080" gives
// 80.
bool ReadPort(const std::string& text, uint16_t& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// False with `error` for anything this program does not take.
bool ParseArguments(int argc, char** argv, CArguments& args, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the word after the option and moves i onto it, so the loop does not read that word
        // as an option too. An option at the end of the line fails with error set.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--help" || arg == "-h") {
            args.help = true;
        } else if (arg == "--bundle") {
            if (!value(args.options.bundleFolder))
                return false;
        } else if (arg == "--port") {
            if (!value(text))
                return false;
            if (!ReadPort(text, args.options.port)) {
                error = "--port takes a number from 0 to 65535, not \"" + text + "\"";
                return false;
            }
        } else if (arg == "--tls-dir") {
            if (!value(args.tlsDir))
                return false;
            args.tlsDirGiven = true;
        } else if (arg == "--http") {
            args.http = true;
        } else if (arg == "--reject-uploads") {
            args.rejectUploads = true;
        } else if (arg == "--base-path") {
            if (!value(args.options.basePath))
                return false;
        } else {
            error = "unknown argument \"" + arg + "\"";
            return false;
        }
    }
    // Help skips the checks below, so it needs no --bundle. An unknown argument or a missing value
    // has already failed inside the loop, even next to --help.
    if (args.help)
        return true;
    if (args.options.bundleFolder.empty()) {
        error = "--bundle is required";
        return false;
    }
    if (args.http && args.tlsDirGiven) {
        error = "--http and --tls-dir exclude each other";
        return false;
    }
    return true;
}

// Returns the exit code. The signals must already be blocked in the calling thread, or one of them
// would take its default action and not wait for sigwait.
int Serve(CArguments& args, const sigset_t& signals)
{
    // With --http both PEM texts stay empty, which selects plain HTTP.
    if (!args.http) {
        std::string error;
        if (!QvRef::EnsureTlsFiles(args.tlsDir, args.options.certPem, args.options.keyPem, error)) {
            std::cerr << "refserver: " << error << std::endl;
            return 1;
        }
    }
    // Lines that come while the server starts (the bundle's problems, an
    // early request) wait until the listening line is out.
    std::mutex out;
    bool started = false;
    std::vector<std::string> early;
    // The sink refers to three locals, so server is declared after them and is destroyed before
    // them on every way out. The mutex guards both started and early, as several threads may log
    // at once.
    args.options.logSink = [&out, &started, &early](const std::string& line) {
        std::lock_guard<std::mutex> guard(out);
        if (started)
            std::cout << line << std::endl;
        else
            early.push_back(line);
    };
    // Bounded record: the program runs for days, nobody reads Requests().
    args.options.keepRequests = kKeptRequests;
    args.options.keepBodyBytes = kKeptBodyBytes;
    std::unique_ptr<QvRef::CRefServer> server;
    try {
        server = std::make_unique<QvRef::CRefServer>(args.options);
    } catch (const std::exception& e) {
        std::cerr << "refserver: " << e.what() << std::endl;
        return 1;
    }
    server->SetUploadReply(!args.rejectUploads);
    {
        // Held from the listening line until started is set: a line logged meanwhile waits in the
        // sink and is printed after the early ones. Letting go in between could leave a line in
        // early that nobody prints.
        std::lock_guard<std::mutex> guard(out);
        std::cout << "refserver listening on " << server->ServerUrl() << std::endl;
        for (const std::string& line : early)
            std::cout << line << std::endl;
        early.clear();
        started = true;
    }
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        if (signal != SIGHUP)
            break;
        // When the folder cannot be read, the old manifest stays and the loop goes on serving it.
        server->Reload();
    }
    // Destroyed before the last line is printed, so the sink no longer has a server calling it by
    // then.
    server.reset();
    std::cout << "refserver stopped" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    CArguments args;
    std::string error;
    if (!ParseArguments(argc, argv, args, error)) {
        std::cerr << "refserver: " << error << "\n" << kUsage << std::endl;
        // Exit code 2 means a bad command line, 1 a failed start.
        return 2;
    }
    if (args.help) {
        std::cout << kUsage << "\n"
                  << "Serves the bundle folder (actions/*.xml, scripts/*.lua, policies/*.xml) on 127.0.0.1 as a\n"
                  << "management server: the manifest check, the files and the result and attribute uploads.\n"
                  << "HTTPS by default with a test CA kept in --tls-dir (ca.pem is the one to trust).\n"
                  << "SIGHUP re-reads the bundle; SIGINT or SIGTERM stop the server." << std::endl;
        return 0;
    }
    // Blocked before any thread starts, so every thread inherits the mask
    // and only sigwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return Serve(args, signals);
}
