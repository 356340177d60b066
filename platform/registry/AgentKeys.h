#pragma once
// The HKLM keys of the agent's products: one spelling for every reader.
namespace Platform {

// CompanyName, ProductName, InstallDir, DevFolders and the engine's DWORD
// switches (RecryptDb...).
inline constexpr wchar_t kCorrivonKey[] = L"Software\\Quorvane\\Corrivon";
// The tray's product (CompanyName, ProductName) and the stored credentials.
inline constexpr wchar_t kNorvikKey[] = L"Software\\Quorvane\\Norvik";
// The switch of the encrypted XML files (CryptMarkup).
inline constexpr wchar_t kTalvoAgentKey[] = L"SOFTWARE\\Quorvane\\TalvoAgent";

} // namespace Platform
