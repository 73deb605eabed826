#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/encoding.h"
#include "platform/win32_text.h"

namespace flashtool {

std::wstring Widen(unsigned code_page, std::string_view bytes) {
  // The texts converted here are arguments, paths and messages; anything beyond
  // INT_MAX bytes cannot be passed to the system in one piece and is cut.
  const int size = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
  if (size == 0) return {};
  const int n = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), n);
  return wide;
}

std::string Narrow(unsigned code_page, std::wstring_view wide) {
  const int size = static_cast<int>(std::min<size_t>(wide.size(), INT_MAX));
  if (size == 0) return {};
  const int n = WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), size, bytes.data(), n, nullptr, nullptr);
  return bytes;
}

std::string ExternalToUtf8(std::string_view bytes) { return Narrow(CP_UTF8, Widen(CP_ACP, bytes)); }

}  // namespace flashtool
