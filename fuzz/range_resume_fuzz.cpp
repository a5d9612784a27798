// links: tl_state
// Fuzzes the range-resume manifest reader: any bytes either decode to a
// manifest or are refused, and a decoded manifest behaves: its encoding
// decodes back to the same value, and the segment arithmetic never traps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/range_resume.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessellane::state::decode_range_resume_manifest;
  using tessellane::state::encode_range_resume_manifest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = decode_range_resume_manifest(text);
  if (!m) return 0;

  auto again = decode_range_resume_manifest(encode_range_resume_manifest(*m));
  if (!again || !(*again == *m)) std::abort();

  const std::uint64_t count = m->segment_count();
  (void)m->completed_bytes();
  (void)m->completed_chunks();
  const bool fits = m->matches(m->total_bytes, m->chunk_size == 0 ? 1 : m->chunk_size);
  if (fits && m->version == 1 && m->chunk_size != 0 && !m->completed.empty() && *m->completed.rbegin() >= count) {
    std::abort();  // a manifest naming a segment outside its plan must not match
  }
  for (std::uint32_t index : m->completed) {
    auto bounds = m->chunk_bounds(index);
    if (index < count) {
      if (!bounds || bounds->first > bounds->second || bounds->second >= m->total_bytes) std::abort();
    } else if (bounds) {
      std::abort();
    }
  }
  if (count > 0 && count <= 0xFFFFFFFFull) {
    auto last = m->chunk_bounds(static_cast<std::uint32_t>(count - 1));
    if (!last || last->second != m->total_bytes - 1) std::abort();
  }
  return 0;
}
