/*
 * Draws 16 random bytes and spells them as 32 lower-case hexadecimal digits, either as they come
 * or with the version and variant bits of a UUID fixed first.
 */
#include "records/random_id.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace kestrune {

namespace {

std::array<unsigned char, 16> random_bytes() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success; after any other answer the whole buffer is filled again, one
  // byte per draw.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  return bytes;
}

std::string hex_of(const std::array<unsigned char, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

}  // namespace

std::string random_hex_id() { return hex_of(random_bytes()); }

std::string random_uuid_hex() {
  auto bytes = random_bytes();
  // The low four bits stay random: 0xa7 becomes 0x47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return hex_of(bytes);
}

}  // namespace kestrune
