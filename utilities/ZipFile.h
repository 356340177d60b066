#pragma once
// Unpacks a zip archive into a folder. Every failure is a CQvnException with
// code -1. Entry names are taken as relative paths below the folder ("\" is
// read as "/"). The whole archive is checked before anything is written and
// refused when a name is absolute, has a ".." component, is deeper than
// kMaxNameParts parts or longer than kMaxPartBytes per part or kMaxNameBytes
// in all, when two entries share bytes of the archive, or when it would
// unpack beyond the limits below. Folders are walked from the target folder
// without following links. Each file is written beside its target and
// renamed over it only once its checksum matched, so a failed entry leaves
// the file it would have replaced as it was. Zip64 sizes are read from their
// extra field (an entry whose compressed size only that field holds is
// read and inflated here); an archive without entries unpacks to the folder alone.
#include "utilities/KitbagApi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class KITBAG_API CZipFile {
public:
    static constexpr std::size_t kMaxNameParts = 64;
    static constexpr std::size_t kMaxPartBytes = 255;
    static constexpr std::size_t kMaxNameBytes = 4096;

    // What one archive may unpack to; the defaults fit the agent's packages.
    struct Limits {
        std::uint64_t maxTotalBytes = std::uint64_t(4) << 30; // all entries together
        std::uint64_t maxRatio = 1000;                         // size : compressed size of one entry
        std::uint64_t ratioFromBytes = std::uint64_t(1) << 20; // entries larger than this are held to it
    };

    CZipFile();
    // Opens the archive at once; throws as Open does.
    explicit CZipFile(const std::wstring& zipPath);
    virtual ~CZipFile();
    CZipFile(const CZipFile&) = delete;
    CZipFile& operator=(const CZipFile&) = delete;

    // Throws "CZipFile::Open - unable to open file <path>" when the archive
    // cannot be opened. An archive already open is closed first.
    void Open(const std::wstring& zipPath);
    // Harmless when nothing is open.
    void Close();
    // Writes every entry below `folder`, creating folders as needed and
    // replacing existing files.
    void ExtractAll(const std::wstring& folder);
    // The same below the open folder `folderFd` (still the caller's): what
    // is written stays below the folder that was opened, whatever becomes
    // of its path. `shown` names it in messages.
    void ExtractAll(int folderFd, const std::wstring& shown);

    void SetLimits(const Limits& limits) { m_limits = limits; }
    const Limits& GetLimits() const { return m_limits; }

private:
    struct Entry;

    KITBAG_LOCAL static bool IsDirectory(const std::wstring& path);
    KITBAG_LOCAL static void ProcessZipError(int error, const std::wstring& text);
    // The current entry's name, "\" turned into "/"; throws when the name is
    // not a safe relative path.
    KITBAG_LOCAL std::wstring CurrentEntryName();
    // Every entry with the bytes it occupies; throws when the archive breaks
    // a rule above.
    KITBAG_LOCAL std::vector<Entry> Survey();
    KITBAG_LOCAL void ExtractEntries(int folderFd, const std::vector<Entry>& entries, const std::wstring& folder);
    KITBAG_LOCAL void ExtractCurrent(int dirFd, const Entry& entry, const std::wstring& target);

    void* m_zipFile; // the reader's handle, null when none is open
    int m_archiveFd = -1; // the archive the reader reads, open with it
    bool m_empty = false; // open, an archive without entries (no handle)
    Limits m_limits;
};
