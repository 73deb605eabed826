// The checksum that the save journals of every platform carry: 64-bit FNV-1a over
// the bytes, in the order given. It tells a whole record from one cut short or
// mixed with other bytes; it is no defence against someone forging a record.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace flashtool {

/// FNV-1a (64 bits), fed piece by piece: the pieces of one text in order give the
/// same value as the whole text at once.
class Checksum64 {
 public:
  static constexpr std::uint64_t kEmpty = 14695981039346656037ull;

  Checksum64& Add(std::string_view bytes);
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = kEmpty;
};

/// The checksum of the concatenation of `parts`.
std::uint64_t ChecksumOf(std::span<const std::string_view> parts);

inline std::uint64_t ChecksumOf(std::string_view bytes) {
  return ChecksumOf(std::span<const std::string_view>(&bytes, 1));
}

}  // namespace flashtool
