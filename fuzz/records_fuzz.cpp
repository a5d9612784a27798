// links: tl_api_types
// Backend reply bodies into the records that nest, and back out again: a
// record that reads must write text and a value tree that read back to the
// same record. Untyped values must agree with nlohmann's own parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/json_tree.hpp"
#include "api/types.hpp"

namespace {

using namespace tessellane::api;

template <typename T>
void round_trip(std::string_view body) {
  const auto read = read_record<T>(body);
  if (!read) {
    // A failure always carries a message and a position inside the input.
    if (read.error().message.empty() || read.error().line == 0) std::abort();
    return;
  }
  const auto from_text = read_record<T>(to_text(*read));
  if (!from_text || !(*from_text == *read)) std::abort();
  const auto from_tree = read_record<T>(to_json(*read).dump());
  if (!from_tree || !(*from_tree == *read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  round_trip<RoomManifestResponse>(body);
  round_trip<UploadStatusResponse>(body);
  round_trip<DownloadManifestResponse>(body);
  round_trip<FileListResponse>(body);
  round_trip<CreateDownloadResponse>(body);
  round_trip<RoomListResponse>(body);
  round_trip<AccountSessionResponse>(body);
  round_trip<GlimmerholdClaimResponse>(body);
  round_trip<LinkLoginResponse>(body);
  round_trip<SignUploadPartsResponse>(body);
  round_trip<PersistedGlimmerholdSession>(body);

  const auto value = read_json_value(body);
  if (value) {
    // What we accept, nlohmann accepts too, as the same value.
    const auto theirs = nlohmann::json::parse(body, nullptr, false);
    if (theirs.is_discarded() || !(theirs == *value)) std::abort();
    const auto again = read_json_value(value->dump());
    if (!again || !(*again == *value)) std::abort();
  }
  return 0;
}
