#include "shell/reply_parts.hpp"

namespace tessellane::shell {

std::vector<std::size_t> part_ends(std::string_view text, std::size_t part_bytes) {
  if (part_bytes < 4) part_bytes = 4;
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start + part_bytes;
    if (end >= text.size()) {
      end = text.size();
    } else {
      // Back off continuation bytes (10xxxxxx) so the next part starts on a
      // character's first byte.
      while (end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

std::string ReplyParts::park(std::string text) {
  const std::uint64_t token = next_token_++;
  Held h;
  h.ends = part_ends(text, part_bytes_);
  if (h.ends.empty()) h.ends.push_back(0);  // an empty reply is one empty part
  h.text = std::move(text);
  const std::size_t count = h.ends.size();
  held_.emplace(token, std::move(h));
  return "{\"reply\":" + std::to_string(token) + ",\"parts\":" + std::to_string(count) + "}";
}

std::optional<std::string> ReplyParts::next(std::uint64_t token) {
  const auto it = held_.find(token);
  if (it == held_.end()) return std::nullopt;
  Held& h = it->second;
  const std::size_t begin = h.given == 0 ? 0 : h.ends[h.given - 1];
  std::string part = h.text.substr(begin, h.ends[h.given] - begin);
  if (++h.given == h.ends.size()) held_.erase(it);
  return part;
}

}  // namespace tessellane::shell
