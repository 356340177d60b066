#pragma once
// The file half of a file appender: the current log file, named after its
// opening time, rotated by size, closed files compressed into gzip archives
// and the oldest files beyond maxFiles deleted. Internal to the library; its
// tests reach it through the library's objects.
//
// Only this appender's own files are touched: names made of its stem, a
// time stamp "_YYYY_MM_DD_HH_MM_SS" (with "_<n>" when one second saw several
// files) and its extension, or their ".gz" archives. The open file is held
// under flock(LOCK_EX) so that another appender or process sharing the stem
// never archives or deletes it.
//
// Records of several threads are written in groups: each record is queued,
// and the thread that holds the file's lock writes every queued record with
// one writev(); each thread returns once its record is in the file.
// Closed files are compressed by a worker thread (CLogCompressor).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The file settings of an appender element, as written in the configuration.
struct CLogFileSettings {
    std::optional<std::wstring> fileName;    // relative to the log folder
    std::optional<std::wstring> formatValue; // "XMLFormat" gives ".xml", anything else ".log"
    std::optional<std::wstring> maxFiles;
    std::optional<std::wstring> maxSize;
    std::optional<std::wstring> compress;
};

class CLogFile {
public:
    static constexpr int kDefaultMaxFiles = 20;
    static constexpr int kDefaultMaxSize = 10000000;

    CLogFile();
    explicit CLogFile(const CLogFileSettings& settings);
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;
    virtual ~CLogFile();

    virtual void PrepareOrRotate();
    virtual void Write(const std::wstring& text);
    virtual void Open();
    virtual void Close();
    virtual void Archive();
    virtual std::wstring GetHeader() = 0;
    virtual std::wstring GetFooter() = 0;
    virtual void WriteLine(const std::wstring& text);
    virtual void CloseAndArchive();
    // Writes the footer and closes the file under the appender's lock, for
    // the exit handler: a writer stuck in a write holds the exit up for a
    // second at most, and its file then stays without footer.
    void CloseForExit();

    // Once the exit handler has closed the files, none is opened again:
    // records that threads still write then are dropped, so every file ends
    // with its footer. Cleared again only by the tests' reset.
    static void SetClosedForExit(bool closed);

    int MaxFiles() const { return m_maxFiles; }
    int MaxSize() const { return m_maxSize; }
    bool Compress() const { return m_compress; }
    bool XmlExtension() const { return m_extension == 0; }
    const std::wstring& Stem() const { return m_stem; }
    // The path of the open file (UTF-8), or empty.
    std::string CurrentPath() const;

    // A configured limit: a whole decimal number, at most `max`; anything
    // below 1 or unreadable gives the default.
    static int ParseLimit(const std::optional<std::wstring>& text, int defaultValue, int max);
    // True when a configured file name stays inside the log folder (no
    // absolute name, no ".." part).
    static bool IsSafeRelativeName(const std::wstring& name);
    // Compresses a file into a new gzip file at level 6; the target must not
    // exist. False (and no target left behind) on any failure.
    static bool GzipFile(int sourceFd, const std::string& target);
    // Returns once the closed files handed to the compression worker so far
    // are compressed.
    static void WaitForCompression();

protected:
    // The file name stem: the full path without time stamp and extension.
    void SetStem(const std::wstring& stem);
    // 0: ".xml"; anything else: ".log".
    void SetExtension(int choice) { m_extension = choice; }
    bool HasExtensionChoice() const { return m_extensionSet; }
    bool IsOpen() const { return m_fd >= 0; }
    // Writes text already encoded (UTF-8 bytes and its length in UTF-16
    // units), rotating or opening first; lets callers encode outside the lock.
    void WriteEncodedLine(const std::string& bytes, int64_t units);
    // The same for a record that stays valid until the call returns: it is
    // written with those of other threads that arrive meanwhile.
    void WriteRecord(const char* data, std::size_t size, int64_t units);
    // Closes the descriptor without writing the footer.
    void CloseFd();

    std::recursive_timed_mutex m_lock;

private:
    struct CPending {
        const char* data;
        std::size_t size;
        int64_t units;
        CPending* next;
        std::atomic<bool> done;
    };

    std::string ExtensionText() const { return m_extension == 0 ? ".xml" : ".log"; }
    // Compresses the closed files in the background, or before it returns
    // when `wait`; then applies retention.
    void ArchiveClosed(bool wait);
    // Deletes the oldest files beyond maxFiles; `deferDeletes` leaves the
    // freeing of their space to the worker.
    void PruneOldFiles(bool deferDeletes);
    void RemoveStaleTemp(const std::string& name);
    void WriteGroup(CPending* first);

    int m_maxFiles = kDefaultMaxFiles;
    int m_maxSize = kDefaultMaxSize;
    int64_t m_charCount = 0;
    bool m_compress = true;
    int m_fd = -1;
    std::wstring m_stem;
    std::string m_folder;   // UTF-8, "" or ending in "/"
    std::string m_baseName; // UTF-8 file name part of the stem
    int m_extension = 1;
    bool m_extensionSet = false;
    std::string m_currentPath;

    // Records waiting for the writing thread.
    // Apart from what the writing thread touches: the threads that queue
    // and wait must not slow it down.
    alignas(64) std::atomic<CPending*> m_queue{nullptr};
    alignas(64) std::atomic<bool> m_writingGroup{false}; // a thread writes a group: no use trying the lock
    char m_padding[63];
};
