#pragma once
// Where the tray's configuration comes from. The tray never writes to the
// shared configuration folder: the installer seals "SysTrayConfig.xml" into
// "SysTrayConfig.ecs" (Traylamp -sealconfig, as root), and every tray
// decrypts that file in memory. A plain file, where one is still there, is
// read as it is, with a WARN.
#include <functional>
#include <string>

namespace SysTray {

// The sealed file of a configuration path: its folder and base name
// (extension dropped) + ".ecs".
std::wstring EncryptedConfigPath(const std::wstring& path);

// Document bytes as text: UTF-8 (a byte-order mark skipped), or UTF-16LE/BE
// with their byte-order marks.
std::wstring DecodeDocumentBytes(const std::string& bytes);

// Reads a regular file whole (a link is not followed); false with a reason.
bool ReadRegularFile(const std::string& path, std::string& bytes, std::wstring& why);

// The configuration text of `path`: the plain file when it exists (WARN),
// else its sealed file decrypted. Either file must be root's (or this
// process's user's) and writable by no one else. A plain file that cannot be
// read gives way to the sealed one; a link in its place, or a file of
// another owner, is refused (ERROR). False with a reason when nothing can be
// read.
bool ReadConfigText(const std::wstring& path, std::wstring& text, std::wstring& why);

// The default configuration: "SysTrayConfig.xml" in the Cfg folder. While
// neither it nor its sealed file is there and the "cfg/" of an earlier
// install holds one, that one (with a WARN: the installer moves it; a tray,
// running as its user, cannot move root's files). "" without a base folder.
std::wstring DefaultConfigPath();

// Reads the new sealed file back through its open descriptor and gives its
// plain bytes (the default reads and decrypts it).
using SealReadBack = std::function<bool(int sealedFd, std::string& plain)>;

// Traylamp -sealconfig <file>: as root only, and only a plain file of root's
// that no one else may write, writes the sealed file beside it (0644) under
// a temporary name, reads that back and, when it gives the same bytes,
// renames it into place and deletes the plain file. Refused, too, when the
// pass phrase setting is one trays cannot read. 0 on success, else a
// non-zero code with `message` telling why (the plain file and any earlier
// sealed file are then kept).
int SealConfigFile(const std::string& path, std::string& message, const SealReadBack& readBack = SealReadBack());

} // namespace SysTray
