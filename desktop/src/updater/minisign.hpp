// Minisign signatures, checked with libsodium.
//
// A public key is the base64 of "Ed", an 8-byte key id and a 32-byte
// Ed25519 key, on the second line of a key file whose first line is an
// "untrusted comment:". A signature file has four lines:
//
//   untrusted comment: <anything>
//   base64("Ed" or "ED", key id, 64-byte signature of the file)
//   trusted comment: <text>
//   base64(64-byte signature of the file signature followed by the text)
//
// "ED" signs the BLAKE2b-512 digest of the file (what minisign makes by
// default), "Ed" the file itself. The trusted comment is signed too, so
// what it says (file name, version) can be relied on once it verifies.
//
//   auto key = minisign::PublicKey::parse(key_file_text);
//   auto sig = minisign::Signature::parse(signature_text);
//   auto ok  = minisign::verify_trusted_comment(*key, *sig);   // before the file is read
//   auto ok2 = minisign::verify_file(*key, *sig, fd);          // the file itself
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessellane::minisign {

template <typename T>
using Checked = std::expected<T, std::string>;

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // A key file's text, or its base64 line alone.
  [[nodiscard]] static Checked<PublicKey> parse(std::string_view text);
};

struct Signature {
  bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  [[nodiscard]] static Checked<Signature> parse(std::string_view text);
};

// Checks the key id and the signature over the trusted comment.
[[nodiscard]] Checked<void> verify_trusted_comment(const PublicKey& key, const Signature& sig);

// Checks everything: the trusted comment and the signature of the file
// read from `fd` (from its start, to its end). A legacy "Ed" signature
// needs the whole file in memory, so it is refused above `legacy_limit`.
[[nodiscard]] Checked<void> verify_file(const PublicKey& key, const Signature& sig, int fd,
                                        std::uint64_t legacy_limit = 256u << 20);

// The values of "key:value" fields of a trusted comment separated by tabs
// ("timestamp:1700000000\tfile:app\tversion:1.2.3"); empty when absent.
std::string trusted_field(std::string_view trusted_comment, std::string_view key);

}  // namespace tessellane::minisign
