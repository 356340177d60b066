#pragma once
// The collector's one output routine: every line goes to the console (or a
// capturing sink) and is appended to the temporary log "TrailsiftTool.log"
// in the temporary folder. Texts carry their own line breaks. On the
// console, error lines go to standard error and the others to standard
// output.
#include <functional>
#include <mutex>
#include <string>

namespace Trailsift {

class COutput {
public:
    using Sink = std::function<void(const std::string&)>;

    // Writes to the console and to DefaultLogPath().
    COutput();
    ~COutput();
    COutput(const COutput&) = delete;
    COutput& operator=(const COutput&) = delete;

    // Formats once (printf rules) and writes the result; paths and task
    // texts are only ever passed as arguments, never as the format.
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes a text as it is (never read as a format).
    void Write(const std::string& text);
    // The same for a line that reports an error.
    void ErrorPrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Error(const std::string& text);

    // Lines go to `sink` instead of the console; error lines to `errorSink`,
    // or to `sink` as well when it is empty.
    void SetSink(Sink sink, Sink errorSink = Sink());
    // Back to the console.
    void RestoreConsole();
    // "" writes no log.
    void SetLogPath(std::string path);
    const std::string& LogPath() const { return m_logPath; }
    // Removes the temporary log when it is ours (a plain file of our user).
    void RemoveLog();

    static std::string DefaultLogPath();

private:
    void Put(const std::string& text, bool error);
    void AppendToLog(const std::string& text);
    void CloseLog();

    std::mutex m_lock;
    Sink m_sink;
    Sink m_errorSink;
    std::string m_logPath;
    // The open log, kept from the first line written until the path
    // changes, the log is removed or the output goes.
    int m_logFd = -1;
};

} // namespace Trailsift
