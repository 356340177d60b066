#pragma once
// What the loggers write, kept in memory. From its construction to its
// destruction a capture is attached to every logger of the process, those
// already resolved included, and keeps each record they write (after their
// own levels) as text in its pattern (the tokens of "logconfig.xml"; by
// default "LEVEL message" lines). The configured appenders write as before.
//
// Not exported: only a program that holds the library's objects (a test
// program) has it, to read what was logged without reading log files.
#include "logging/Logger.h"

#include <chrono>
#include <memory>
#include <string>

class CCaptureAppender;

class CLogCapture {
public:
    explicit CLogCapture(const std::wstring& pattern = L"%t %m%n");
    ~CLogCapture();
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    // Everything captured so far, in UTF-8.
    std::string Text() const;
    // True once the captured text holds `text`, within `limit`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const;
    void Clear();

private:
    std::shared_ptr<CCaptureAppender> m_appender;
};
