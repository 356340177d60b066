#pragma once
// Reads the version note that the build stamps into each of our programs and
// libraries: an ELF note (owner "Quorvane", type 1) whose descriptor is a list
// of NUL-terminated UTF-8 "key=value" strings, keyed like the string table of
// a version resource ("\StringFileInfo\040904e4\FileVersion=1.0.0.0").
//
// The reader trusts nothing in the file: every offset and size is checked
// against the file's size before it is used, and counts are capped, so a
// truncated or hostile file gives a clear status, never a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace Platform {

enum class ElfNoteStatus {
    Found,       // the note was read
    NoNote,      // a well-formed ELF file without our note
    NotElf,      // not an ELF file at all
    Unsupported, // ELF, but a class, encoding or version this reader does not know
    Malformed,   // headers or notes point outside the file or contradict themselves
    ReadError,   // the file could not be opened or read (see the errno result)
};

constexpr const char* kVersionNoteOwner = "Quorvane";
constexpr uint32_t kVersionNoteType = 1;

// key -> value, both UTF-8 as stored.
using ElfVersionStrings = std::map<std::string, std::string>;

// Reads `size` bytes at `offset`; false when they cannot all be read.
using ElfReadAt = std::function<bool(uint64_t offset, void* buffer, std::size_t size)>;

// The version strings of the file at `path` (through links; only a regular
// file is opened, see OpenRegularFile). `err` receives the errno value of a
// ReadError (0 otherwise).
ElfNoteStatus ReadElfVersionNote(const std::string& path, ElfVersionStrings& strings, int* err = nullptr);

// The same over any byte source of `fileSize` bytes (an image in memory).
ElfNoteStatus ParseElfVersionNote(const ElfReadAt& readAt, uint64_t fileSize, ElfVersionStrings& strings);
ElfNoteStatus ParseElfVersionNote(const void* image, std::size_t size, ElfVersionStrings& strings);

// A short English text for a status, for log lines.
const char* ElfNoteStatusText(ElfNoteStatus status);

} // namespace Platform
