// Minisign parsing and verification over libsodium's Ed25519 and BLAKE2b.
#include "updater/minisign.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tessellane::minisign {
namespace {

// Parses minisign public keys and signatures and checks an update against them. Both parsers cut
// the text into lines and decode base64 to an exact length, so the fixed offsets of the copies
// that follow stay inside the decoded bytes. Verification goes in two steps: the key id and the
// signed trusted comment first, which needs no file, then the file's bytes. verify_file repeats
// the first step itself, so calling it beforehand only brings an earlier answer.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The views point into `text`, which has to outlive them. Blank lines at the end are dropped but
// those in between are kept, so "a\r\n\nb\n\n" gives "a", "" and "b", and a stray blank line
// upsets the parsers' line counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Checked<std::vector<std::uint8_t>> base64(std::string_view text, std::size_t expected_size, std::string_view what) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  // With no end pointer given, libsodium fails unless the whole text is consumed, so trailing
  // characters are refused. The text's own length is room enough, since decoding shrinks: 56
  // characters become 42 bytes.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != expected_size) {
    return std::unexpected(std::string(what) + " is not valid base64 of the expected size");
  }
  out.resize(len);
  return out;
}

}  // namespace

Checked<PublicKey> PublicKey::parse(std::string_view text) {
  auto lines = lines_of(text);
  // The setting form: the whole key file as one base64 text.
  if (lines.size() == 1 && !lines.front().starts_with(kUntrusted)) {
    std::string file(lines.front().size(), '\0');
    std::size_t len = 0;
    if (sodium_ready() &&
        sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), lines.front().data(),
                          lines.front().size(), " \t", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0) {
      file.resize(len);
      // The decoded text starts with the comment line, so the nested call skips this branch and
      // goes no deeper. Anything else falls through and is tried as a bare key line.
      if (std::string_view(file).starts_with(kUntrusted)) return parse(file);
    }
  }
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected(std::string("the update public key is not a minisign public key"));
  auto bytes = base64(lines.front(), 42, "the update public key");
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the update public key uses an unsupported algorithm"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Checked<Signature> Signature::parse(std::string_view text) {
  const auto lines = lines_of(text);
  // kTrusted ends in a space, unlike kUntrusted, because its length is what cuts the comment out
  // below; a further space stays part of the signed text.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the update signature is not a minisign signature"));
  }
  auto sig = base64(lines[1], 74, "the update signature");
  if (!sig) return std::unexpected(sig.error());
  auto global = base64(lines[3], 64, "the update signature's trusted comment signature");
  if (!global) return std::unexpected(global.error());
  Signature out;
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd')) {
    return std::unexpected(std::string("the update signature uses an unsupported algorithm"));
  }
  out.prehashed = (*sig)[1] == 'D';
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Checked<void> verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  if (key.key_id != sig.key_id) {
    return std::unexpected(std::string("the update was signed with another key than the configured one"));
  }
  // The global signature covers the 64 signature bytes followed directly by the comment text,
  // without its prefix or a line break. This ties the comment to this one file signature.
  std::vector<std::uint8_t> message(sig.signature.begin(), sig.signature.end());
  message.insert(message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the update signature's trusted comment does not verify"));
  }
  return {};
}

Checked<void> verify_file(const PublicKey& key, const Signature& sig, int fd, std::uint64_t legacy_limit) {
  if (auto ok = verify_trusted_comment(key, sig); !ok) return ok;
  // The descriptor may stand at the end after the file was written through it, so reading starts
  // over from byte 0; one that cannot seek, such as a pipe, is refused.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(std::string("the update file cannot be read"));
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> whole;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("the update file cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    if (sig.prehashed) {
      crypto_generichash_update(&hash, buffer.data(), static_cast<std::size_t>(n));
    } else {
      // Checked before the append, so `whole` never grows beyond the limit; a file of exactly
      // `legacy_limit` bytes still passes.
      if (whole.size() + static_cast<std::size_t>(n) > legacy_limit) {
        return std::unexpected(std::string("the update file is too large for its signature type"));
      }
      whole.insert(whole.end(), buffer.begin(), buffer.begin() + n);
    }
  }
  int rc;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&hash, digest.data(), digest.size());
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), whole.data(), whole.size(), key.key.data());
  }
  if (rc != 0) return std::unexpected(std::string("the update file's signature does not verify"));
  return {};
}

std::string trusted_field(std::string_view comment, std::string_view key) {
  while (!comment.empty()) {
    auto tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    // The colon check keeps a longer name from matching: for the key "version", "versions:2" has
    // an 's' at index 7, while "version:1.2.3" yields "1.2.3". The size test comes first so that
    // the index exists. The first match wins.
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      return std::string(field.substr(key.size() + 1));
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return {};
}

}  // namespace tessellane::minisign
