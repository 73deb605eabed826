/*
 * Hashes bytes with 64-bit FNV-1a, carrying the state from piece to piece in value_.
 */
#include "base/checksum.h"

namespace flashtool {

Checksum64& Checksum64::Add(std::string_view bytes) {
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t hash = value_;
  // Without the cast, a signed char 0xFF would widen to all ones.
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * kPrime;
  value_ = hash;
  return *this;
}

std::uint64_t ChecksumOf(std::span<const std::string_view> parts) {
  Checksum64 sum;
  for (const std::string_view part : parts) sum.Add(part);
  return sum.value();
}

}  // namespace flashtool
