// links: tl_fuzz_page
// Fuzzes the cutting of a large reply into parts: the first byte picks the
// part size (4 to 259 bytes), the rest is the reply's text.
//
// Every part fits its size. For a reply cut by its arrays, the header's
// envelope with each part's elements appended to its array is the reply's
// JSON again (when the reply is JSON); a reply cut as text joins back to the
// text, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_require.hpp"
#include "shell/reply_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessellane::shell;
  using nlohmann::json;
  if (size == 0) return 0;
  const std::size_t part_bytes = 4 + data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  ReplyParts parts;
  const json header = json::parse(parts.park(cut_reply(text, part_bytes)));
  require(!header.contains("ok"));
  const auto token = header.at("reply").get<std::uint64_t>();
  const auto count = header.at("parts").get<std::size_t>();
  std::vector<std::string> got;
  while (auto p = parts.next(token)) {
    require(p->size() <= part_bytes);
    got.push_back(std::move(*p));
  }
  require(got.size() == count && parts.held() == 0);
  if (!header.contains("arrays")) {
    std::string joined;
    for (const auto& p : got) joined += p;
    require(joined == text);
    return 0;
  }
  // Text that is not JSON may be cut by its arrays all the same: each part
  // and the envelope still read as JSON, and nothing is asked of the result.
  const json original = json::parse(text, nullptr, false);
  json whole = header.at("whole");
  require(whole.dump().size() <= text.size());
  std::size_t next = 0;
  for (const json& a : header.at("arrays")) {
    json::json_pointer at;
    for (const json& k : a.at(0))
      at.push_back(k.is_number() ? std::to_string(k.get<std::size_t>()) : k.get<std::string>());
    require(whole.contains(at));
    json& target = whole.at(at);
    require(target.is_array() && target.empty());
    for (std::size_t n = a.at(1).get<std::size_t>(); n > 0; --n) {
      require(next < got.size());
      const json items = json::parse(got[next++], nullptr, false);
      if (items.is_discarded()) {
        require(original.is_discarded());
        return 0;
      }
      require(items.is_array());
      for (const json& item : items) target.push_back(item);
    }
  }
  require(next == got.size());
  require(original.is_discarded() || whole == original);
  return 0;
}
