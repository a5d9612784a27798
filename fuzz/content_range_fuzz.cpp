// links: tl_download_plan
// Fuzzes the check of a ranged download answer: its status, its
// Content-Range header and its declared length against the requested range.
//
// Input: 1 byte status selector, 8 bytes each of start, length and total,
// 1 byte segment count, then the header text. Whatever the check accepts
// must be exactly the answer that was asked for; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "download/plan.hpp"

namespace {

std::uint64_t take64(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 26) return 0;
  const std::uint8_t* p = data;
  const std::uint16_t status = (*p++ & 1) ? 206 : 200;
  const std::uint64_t start = take64(p) % (1ull << 40);
  const std::uint64_t length = take64(p) % (1ull << 32) + 1;
  const std::uint64_t total = start + length + take64(p) % (1ull << 20);
  const std::uint64_t segments = *p++ % 4 + 1;
  const std::string_view header(reinterpret_cast<const char*>(p), size - 26);
  const std::uint64_t end = start + length - 1;

  auto usable = tessellane::download::usable_content_range(header);
  auto ok = tessellane::download::validate_download_range_response(status, usable, length, start, end, total, segments);
  if (ok && status == 206) {
    // Accepted partial answers name exactly the requested bytes.
    const std::string expected = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total);
    if (!usable || *usable != expected) std::abort();
  }
  // A declared length other than the range's is never accepted.
  if (tessellane::download::validate_download_range_response(status, usable, length + 1, start, end, total, segments)) {
    std::abort();
  }
  return 0;
}
