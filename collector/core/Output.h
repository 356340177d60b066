#pragma once
// The collector's one output routine: every line goes to the console (or a
// capturing sink) and is appended to the temporary log "TrailsiftTool.log"
// in the temporary folder. Texts carry their own line breaks.
#include <functional>
#include <mutex>
#include <string>

namespace Trailsift {

class COutput {
public:
    using Sink = std::function<void(const std::string&)>;

    // Writes to standard output and to DefaultLogPath().
    COutput();
    ~COutput();
    COutput(const COutput&) = delete;
    COutput& operator=(const COutput&) = delete;

    // Formats once (printf rules) and writes the result; paths and task
    // texts are only ever passed as arguments, never as the format.
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes a text as it is (never read as a format).
    void Write(const std::string& text);

    void SetSink(Sink sink);
    // "" writes no log.
    void SetLogPath(std::string path);
    const std::string& LogPath() const { return m_logPath; }
    // Removes the temporary log when it is ours (a plain file of our user).
    void RemoveLog();

    static std::string DefaultLogPath();

private:
    void AppendToLog(const std::string& text);
    void CloseLog();

    std::mutex m_lock;
    Sink m_sink;
    std::string m_logPath;
    // The open log, kept from the first line written until the path
    // changes, the log is removed or the output goes.
    int m_logFd = -1;
};

} // namespace Trailsift
