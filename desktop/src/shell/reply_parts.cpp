#include "shell/reply_parts.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace tessellane::shell {
namespace {

// An array of the envelope's text.
struct Span {
  std::size_t begin = 0;   // its '['
  std::size_t end = 0;     // one past its ']'
  std::size_t widest = 0;  // its longest element, in bytes
  std::string path;        // the keys and indices down to it, as a JSON array
};

// A container open at the point the scan has reached.
struct Frame {
  bool array = false;
  std::size_t begin = 0;
  // Arrays: the element being read, where it began, the longest so far.
  // An element is the text between two commas (or a bracket and a comma),
  // blanks included: a part carries it as it stands.
  std::size_t index = 0;
  std::size_t element_begin = 0;
  std::size_t widest = 0;
  // Objects: the key of the value being read (its JSON text).
  std::string_view key;
  bool want_key = true;
};

// The end of the string whose opening quote is at `i`: one past its closing
// quote, or npos when the text ends first.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string path_to(const std::vector<Frame>& open) {
  std::string path = "[";
  for (const Frame& f : open) {
    if (path.size() > 1) path += ',';
    if (f.array) {
      path += std::to_string(f.index);
    } else {
      path += f.key;
    }
  }
  return path + "]";
}

// The arrays of `t` at least `min_bytes` long, in the order they close;
// nothing when `t` is not well-formed enough to cut.
std::optional<std::vector<Span>> arrays_of(std::string_view t, std::size_t min_bytes) {
  std::vector<Span> found;
  std::vector<Frame> open;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      const std::size_t end = string_end(t, i);
      if (end == std::string_view::npos) return std::nullopt;
      if (!open.empty() && !open.back().array && open.back().want_key) {
        open.back().key = t.substr(i, end - i);
        open.back().want_key = false;
      }
      i = end - 1;
    } else if (c == '{' || c == '[') {
      Frame f;
      f.array = c == '[';
      f.begin = i;
      f.element_begin = i + 1;
      open.push_back(f);
    } else if (c == ',') {
      if (open.empty()) return std::nullopt;
      Frame& f = open.back();
      if (f.array) {
        f.widest = std::max(f.widest, i - f.element_begin);
        f.element_begin = i + 1;
        ++f.index;
      } else {
        f.want_key = true;
      }
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back().array != (c == ']')) return std::nullopt;
      Frame f = open.back();
      open.pop_back();
      if (!f.array || i + 1 - f.begin < min_bytes) continue;
      // The last element, even one of blanks alone (as in "[ ]"), is a
      // part's text all the same.
      f.widest = std::max(f.widest, i - f.element_begin);
      found.push_back(Span{f.begin, i + 1, f.widest, path_to(open)});
    }
  }
  if (!open.empty()) return std::nullopt;
  return found;
}

// Where the elements of the array `span` of `t` begin and end.
std::vector<std::pair<std::size_t, std::size_t>> elements_of(std::string_view t, const Span& span) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t depth = 0;
  std::size_t begin = span.begin + 1;
  const std::size_t last = span.end - 1;  // the closing ']'
  for (std::size_t i = begin; i < last; ++i) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.emplace_back(begin, i);
      begin = i + 1;
    }
  }
  out.emplace_back(begin, last);
  return out;
}

// The arrays to cut: the largest first, none inside another, each with every
// element fitting in a part, until what is left of `t` fits in the header.
// Nothing when no such choice leaves little enough.
std::optional<std::vector<Span>> arrays_to_cut(std::string_view t, std::size_t part_bytes) {
  auto found = arrays_of(t, part_bytes / 8);
  if (!found) return std::nullopt;
  std::sort(found->begin(), found->end(),
            [](const Span& a, const Span& b) { return a.end - a.begin > b.end - b.begin; });
  std::vector<Span> chosen;
  std::size_t left = t.size();
  for (Span& s : *found) {
    if (left <= part_bytes) break;
    if (s.widest + 2 > part_bytes) continue;
    const bool apart = std::none_of(chosen.begin(), chosen.end(), [&s](const Span& c) {
      return (c.begin <= s.begin && s.end <= c.end) || (s.begin <= c.begin && c.end <= s.end);
    });
    if (!apart) continue;
    left -= s.end - s.begin - 2;
    chosen.push_back(std::move(s));
  }
  if (left > part_bytes) return std::nullopt;
  std::sort(chosen.begin(), chosen.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return chosen;
}

// Whether `json` is well-formed with no key twice in one object: a key given
// twice above a cut array would leave the page reading the other value.
class KeysOnce : public nlohmann::json_sax<nlohmann::json> {
 public:
  static bool in(const std::string& json) {
    // (The parser takes a NUL byte for the end of its input; JSON has none.)
    if (json.find('\0') != std::string::npos) return false;
    KeysOnce check;
    return nlohmann::json::sax_parse(json, &check) && check.once_;
  }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    once_ = keys_.back().insert(k).second;
    return once_;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> keys_;
  bool once_ = true;
};

CutReply cut_by_arrays(std::string_view t, const std::vector<Span>& spans, std::size_t part_bytes) {
  // What is left of the envelope is checked before any part is made.
  std::string whole;
  std::size_t copied = 0;
  for (const Span& s : spans) {
    whole.append(t.substr(copied, s.begin - copied));
    whole += "[]";
    copied = s.end;
  }
  whole.append(t.substr(copied));
  if (!KeysOnce::in(whole)) return CutReply{};
  CutReply cut;
  std::string arrays = "[";
  for (const Span& s : spans) {
    const std::size_t first = cut.parts.size();
    const auto elements = elements_of(t, s);
    std::size_t from = 0;  // the first element of the part being made
    for (std::size_t k = 1; k <= elements.size(); ++k) {
      const bool full = k == elements.size() || elements[k].second - elements[from].first + 2 > part_bytes;
      if (!full) continue;
      std::string part = "[";
      part.append(t.substr(elements[from].first, elements[k - 1].second - elements[from].first));
      part += ']';
      cut.parts.push_back(std::move(part));
      from = k;
    }
    if (arrays.size() > 1) arrays += ',';
    arrays += "[" + s.path + "," + std::to_string(cut.parts.size() - first) + "]";
  }
  cut.header_tail =
      ",\"parts\":" + std::to_string(cut.parts.size()) + ",\"arrays\":" + arrays + "],\"whole\":" + whole + "}";
  return cut;
}

}  // namespace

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

CutReply cut_reply(std::string envelope, std::size_t part_bytes) {
  if (part_bytes < 4) part_bytes = 4;
  if (const auto spans = arrays_to_cut(envelope, part_bytes); spans && !spans->empty()) {
    if (CutReply cut = cut_by_arrays(envelope, *spans, part_bytes); !cut.parts.empty()) return cut;
  }
  CutReply cut;
  std::size_t begin = 0;
  for (const std::size_t end : part_ends(envelope, part_bytes)) {
    cut.parts.push_back(envelope.substr(begin, end - begin));
    begin = end;
  }
  if (cut.parts.empty()) cut.parts.emplace_back();  // an empty reply is one empty part
  cut.header_tail = ",\"parts\":" + std::to_string(cut.parts.size()) + "}";
  return cut;
}

std::string_view refusal_text(PartRefusal why) {
  switch (why) {
    case PartRefusal::Dropped:
      return "reply dropped before it was read: too many large replies were waiting for the page";
    case PartRefusal::NotHeld: break;
  }
  return "reply part not held";
}

std::string ReplyParts::park(CutReply cut) {
  const std::uint64_t token = next_token_++;
  std::string header = "{\"reply\":" + std::to_string(token) + cut.header_tail;
  std::size_t bytes = 0;
  for (const auto& part : cut.parts) bytes += part.size();
  held_.emplace(token, Held{std::move(cut.parts), 0});
  bytes_ += bytes;
  while ((held_.size() > bounds_.replies || bytes_ > bounds_.bytes) && drop_oldest_unread(token)) {
  }
  return header;
}

bool ReplyParts::drop_oldest_unread(std::uint64_t newest) {
  // A reply the page has begun to read is on its way: dropping it would
  // fail a call the page is finishing, so only the waiting ones go.
  const auto oldest = std::find_if(held_.begin(), held_.end(),
                                   [newest](const auto& h) { return h.first != newest && h.second.given == 0; });
  if (oldest == held_.end()) return false;
  for (const auto& part : oldest->second.parts) bytes_ -= part.size();
  constexpr std::size_t kDroppedRemembered = 256;
  if (dropped_.size() == kDroppedRemembered) dropped_.pop_front();
  dropped_.push_back(oldest->first);
  held_.erase(oldest);
  return true;
}

std::expected<std::string, PartRefusal> ReplyParts::next(std::uint64_t token) {
  const auto it = held_.find(token);
  if (it == held_.end()) {
    const bool dropped = std::find(dropped_.begin(), dropped_.end(), token) != dropped_.end();
    return std::unexpected(dropped ? PartRefusal::Dropped : PartRefusal::NotHeld);
  }
  Held& h = it->second;
  std::string part = std::move(h.parts[h.given]);
  bytes_ -= part.size();
  if (++h.given == h.parts.size()) held_.erase(it);
  return part;
}

}  // namespace tessellane::shell
