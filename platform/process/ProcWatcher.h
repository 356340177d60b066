#pragma once
// Processes starting and ending, as the notification thread sees them: from
// the kernel's process-events connector (netlink, needs CAP_NET_ADMIN in the
// initial namespaces) where it can be had, else from a scan of /proc at a
// fixed interval. Either way the names come from the scanner's table, so a
// process is named the same way whichever source told of it. While no
// program is wanted (both filters none) nothing is watched at all: no
// subscription wakes the thread, no table is kept.
#include "platform/process/ProcScanner.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

// One socket subscribed to the connector's process events.
class CProcConnector {
public:
    CProcConnector() = default;
    ~CProcConnector() { Close(); }
    CProcConnector(const CProcConnector&) = delete;
    CProcConnector& operator=(const CProcConnector&) = delete;

    // Opens the socket and subscribes; the kernel answers a subscription
    // (or refuses it) with an acknowledgement, waited for up to ackWait.
    // 0, or the errno value: EPERM without CAP_NET_ADMIN, ETIMEDOUT when
    // the kernel never answered (a process outside the initial pid
    // namespace is ignored without a word).
    int Open(std::chrono::milliseconds ackWait);
    // Unsubscribes (the kernel counts listeners and keeps reporting while
    // any is left) and closes.
    void Close();
    int Fd() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }

    struct Event {
        enum Kind { Exec, Exit } kind;
        pid_t pid;
    };
    // Reads what is queued, at most maxMessages, appending the program
    // starts and the process (not thread) ends in order. 0 when all is
    // read or the limit was met, ENOBUFS when the socket overflowed and
    // events were lost (the rest is still read), another errno value when
    // reading failed. Messages not sent by the kernel are counted in
    // ignored and dropped.
    int Read(std::vector<Event>& events, std::size_t& ignored, std::size_t maxMessages = 1024);

private:
    int Send(uint32_t op, uint32_t eventMask, bool withMask);
    int m_fd = -1;
    uint32_t m_tag = 0;
};

class CProcWatcher {
public:
    struct Options {
        std::string procFolder = "/proc";
        std::chrono::milliseconds interval{1000}; // between scans, without the connector
        bool useConnector = true;
        std::chrono::milliseconds ackWait{1000};
    };
    explicit CProcWatcher(Options options);

    // The programs whose starts and ends are told (every one by default).
    // Set before Open; changing whether any is wanted at all takes a Close
    // and an Open.
    void SetFilters(CProgramFilter started, CProgramFilter ended);
    bool Wanted() const { return m_wanted; }

    // When a program is wanted: tries the connector (when asked for), then
    // records what runs. 0 when the connector is in use, was not asked for
    // or nothing is wanted, else the errno value of why it could not be
    // used.
    int Open();
    // Unsubscribes and forgets the table; Wait then waits for wakeFd alone.
    void Close();
    // Open and wanting something: processes are watched.
    bool Watching() const { return m_watching; }
    bool UsesConnector() const { return m_connector.IsOpen(); }
    // The connector's socket (-1 without it), for tests that squeeze it.
    int EventFd() const { return m_connector.Fd(); }

    struct Result {
        enum Wake { Changes, Cancelled, Failed } wake = Changes;
        bool eventsLost = false;  // the connector overflowed: the table was scanned again
        int connectorError = 0;   // reading the connector failed: scanning from now on
        std::size_t ignored = 0;  // netlink messages not from the kernel
        int waitError = 0;        // with Failed: the errno value of poll
    };
    // Waits for processes to start or end, or for wakeFd to become
    // readable (Cancelled); without watching, for wakeFd alone. Names are appended to the lists (which may be
    // left empty: a thread ended, or nothing changed in a scan). With the
    // connector, limit bounds the wait (negative: none), so that a caller
    // can gather the events of a while; a scan always waits its interval.
    Result Wait(int wakeFd, std::vector<std::wstring>* started, std::vector<std::wstring>* ended,
                std::chrono::milliseconds limit = std::chrono::milliseconds(-1));

    std::size_t Count() const { return m_scanner.Count(); }

private:
    Options m_options;
    CProcScanner m_scanner;
    CProcConnector m_connector;
    std::vector<CProcConnector::Event> m_events;
    bool m_wanted = true;
    bool m_watching = false;
};

} // namespace Platform
