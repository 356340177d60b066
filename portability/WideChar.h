#pragma once
// Portable forms of the run-time library's wide-text routines. None of
// them allocates memory (but for the string form of the path split), logs
// or takes a lock.
#include "portability/BedrockApi.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace QVN {

// Lower/upper-cases in place up to the terminating NUL; returns `text`.
BEDROCK_API wchar_t* _typeWcslwr(wchar_t* text);
BEDROCK_API wchar_t* _typeWcsupr(wchar_t* text);

// Compares folding only A-Z; the difference of the first differing pair
// (as unsigned 16-bit values), 0 when equal.
BEDROCK_API int _typeWcsicmp(const wchar_t* a, const wchar_t* b);

// Splits a path into drive ("C:"), folder (with its trailing separator),
// file name and extension (from the last '.' after the last separator).
// Every output may be null. Each output has its size in units, NUL included:
// when a part does not fit, every output is emptied and 34 (ERANGE) is
// returned; 0 on success, 22 (EINVAL) for a null path.
BEDROCK_API int _typeWsplitpath(const wchar_t* path,
                                wchar_t* drive, std::size_t driveSize,
                                wchar_t* dir, std::size_t dirSize,
                                wchar_t* fname, std::size_t fnameSize,
                                wchar_t* ext, std::size_t extSize);

// The same into strings, which always fit.
BEDROCK_API int _typeWsplitpath(const wchar_t* path, std::wstring* drive, std::wstring* dir,
                                std::wstring* fname, std::wstring* ext);

// Opens the file a wide path names (taken as UTF-8 on disk) in a wide mode
// such as L"rb"; null on failure with errno set.
BEDROCK_API FILE* _typeWfopen(const wchar_t* path, const wchar_t* mode);

} // namespace QVN
