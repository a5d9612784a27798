// links: tl_updater PkgConfig::SODIUM
// Fuzzes what the self-update reads from an update server: the release
// description, the minisign signature it carries (base64 of the signature
// file), the trusted comment's fields, versions and the publication date.
//
// Besides not crashing: the version order is a total order; a signature
// made here over a trusted comment taken from the input verifies after its
// file text is written and parsed back, and stops verifying when one byte of
// the comment changes; a parsed signature of the input verifies only if its
// comment signature is genuine for the fuzz key (never by accident).
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_require.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"
#include "url/url.hpp"

namespace {

using namespace tessellane;

struct Keys {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  minisign::PublicKey key;
};

const Keys& keys() {
  static const Keys k = [] {
    Keys out;
    require(sodium_init() >= 0);
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(out.pk.data(), out.sk.data(), seed.data());
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(out.id.data()), out.id.size());
    raw.append(reinterpret_cast<const char*>(out.pk.data()), out.pk.size());
    std::string b64(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);
    auto parsed = minisign::PublicKey::parse("untrusted comment: fuzz key\n" + b64 + "\n");
    require(parsed.has_value());
    out.key = *parsed;
    return out;
  }();
  return k;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A signature file over a fixed file digest, with `comment` as its trusted comment.
std::string signature_file(std::string_view comment) {
  const Keys& k = keys();
  std::array<unsigned char, 64> file_sig{};
  for (std::size_t i = 0; i < file_sig.size(); ++i) file_sig[i] = static_cast<unsigned char>(i * 7);
  std::string msg(reinterpret_cast<const char*>(file_sig.data()), file_sig.size());
  msg.append(comment);
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       k.sk.data());
  std::string line2 = "ED";
  line2.append(reinterpret_cast<const char*>(k.id.data()), k.id.size());
  line2.append(reinterpret_cast<const char*>(file_sig.data()), file_sig.size());
  return "untrusted comment: signature from the fuzz key\n" + base64(line2) +
         "\ntrusted comment: " + std::string(comment) + "\n" +
         base64(std::string_view(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
}

void check_versions(std::string_view a_text, std::string_view b_text) {
  const auto a = updater::SemVer::parse(a_text);
  const auto b = updater::SemVer::parse(b_text);
  if (a) require((*a <=> *a) == 0);
  if (a && b) {
    const auto ab = *a <=> *b;
    const auto ba = *b <=> *a;
    require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Keys& k = keys();

  // The release description and what the update check does with it.
  if (auto release = updater::parse_release_description(input)) {
    (void)url::Url::parse(release->url);
    std::string sig_text(release->signature.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(sig_text.data()), sig_text.size(), release->signature.data(),
                          release->signature.size(), " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0) {
      sig_text.resize(len);
      if (auto sig = minisign::Signature::parse(sig_text)) {
        (void)minisign::verify_trusted_comment(k.key, *sig);
        check_versions(minisign::trusted_field(sig->trusted_comment, "version"), release->version);
      }
    }
    if (release->pub_date) (void)updater::format_pub_date(*release->pub_date);
  }

  // The input itself as a key, a signature file, a date and two versions.
  (void)minisign::PublicKey::parse(input);
  if (auto sig = minisign::Signature::parse(input)) {
    require(sig->trusted_comment.find('\n') == std::string::npos);
    if (minisign::verify_trusted_comment(k.key, *sig)) {
      // Only a comment signature made with the fuzz key can verify.
      const auto again = minisign::Signature::parse(signature_file(sig->trusted_comment));
      require(again && again->global_signature == sig->global_signature);
    }
  }
  (void)updater::format_pub_date(input);
  const auto nl = input.find('\n');
  check_versions(input.substr(0, nl), nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));

  // A genuine signature over a comment from the input: verifies after a
  // write and parse, and fails with any one byte of the comment changed.
  // (Signing costs far more than parsing: one input in eight.)
  std::string comment(input.substr(0, std::min<std::size_t>(input.size(), 512)));
  if (size % 8 == 0 && comment.find_first_of("\r\n") == std::string::npos) {
    auto sig = minisign::Signature::parse(signature_file(comment));
    require(sig.has_value() && sig->trusted_comment == comment);
    require(minisign::verify_trusted_comment(k.key, *sig).has_value());
    (void)minisign::trusted_field(sig->trusted_comment, "version");
    (void)minisign::trusted_field(sig->trusted_comment, "file");
    if (!comment.empty()) {
      auto tampered = *sig;
      tampered.trusted_comment[size % comment.size()] ^= 0x01;
      require(!minisign::verify_trusted_comment(k.key, tampered).has_value());
    }
  }
  return 0;
}
