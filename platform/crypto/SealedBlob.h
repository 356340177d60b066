#pragma once
// Machine-bound sealing of small secrets, in place of DPAPI.
//
// Data is sealed with AES-256-GCM under a 32-byte machine key kept in
// <root>/etc/quorvane/machine.key (0600, owned by the effective user, made on
// first seal; refused when group or others may read or write it). The
// protection is the file permissions of that key: anyone who may read it may
// unseal. The optional entropy is bound into the seal as
// associated data, so unsealing needs the same entropy.
//
// Sealed format: "QVS1", a 12-byte nonce, the cipher text, a 16-byte tag.
#include <string>
#include <string_view>

namespace Platform {

// The machine key file under the machine root.
std::string MachineKeyPath();

// False (errno set) when the key cannot be made or read, or encryption fails.
bool SealData(std::string_view plain, std::string_view entropy, std::string& sealed);
// False (errno EBADMSG) when the blob is malformed, was sealed under another
// key or entropy, or was altered; `plain` is then untouched.
bool UnsealData(std::string_view sealed, std::string_view entropy, std::string& plain);

// A 32-byte key for one use of the machine key: HMAC-SHA256 of the machine
// key over `label`, so that each use gets a key of its own. With `create`
// the machine key is made when there is none. False (errno set: ENOENT
// without a key, EPERM for a key that is not the effective user's own or
// that group or others may use) when the key cannot be had.
bool DeriveMachineKey(std::string_view label, bool create, unsigned char (&out)[32]);

// Seals into a file replaced atomically, mode 0600.
bool SealToFile(const std::string& path, std::string_view plain, std::string_view entropy);
// Refuses a symbolic link (errno ELOOP), a file that is not a regular file
// owned by the effective user or that group or others may write (errno
// EPERM, without waiting on a FIFO or reading a device), and one larger than
// 16 MiB (errno EFBIG).
bool UnsealFile(const std::string& path, std::string_view entropy, std::string& plain);

} // namespace Platform
