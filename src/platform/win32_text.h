// Win32 backend: conversions between 8-bit code pages and the UTF-16 of the
// system's wide functions. Shared by the *_win32.cpp files only.
#pragma once

#include <string>
#include <string_view>

namespace flashtool {

/// `bytes` in `code_page` (CP_ACP, CP_UTF8, ...) as UTF-16. Bytes that are not valid in the code
/// page become the replacement character.
std::wstring Widen(unsigned code_page, std::string_view bytes);

/// `wide` in `code_page`. Characters the code page cannot hold become its default
/// character ("?").
std::string Narrow(unsigned code_page, std::wstring_view wide);

}  // namespace flashtool
