// Large replies cross to the page in parts.
//
// A reply of several megabytes handed over in one piece holds the GTK main
// thread while it becomes a script value and is copied to the web process,
// then the page's main thread while it is read there. Above `part_bytes`
// the shell keeps the reply's text here and answers the call with a small
// header instead; the page then asks for the parts one at a time, each a
// short task on both sides, and reads the joined text as it would have
// read the whole.
//
//   ReplyParts parts;                              // 512 KiB parts
//   if (parts.needs_parts(text.size())) reply(parts.park(std::move(text)));
//   ...                                             // per request of the page:
//   if (auto part = parts.next(token)) answer(*part); else refuse();
//
// The header is {"reply":<token>,"parts":<count>}: it has no "ok", so no
// whole reply reads as one. Every part is whole UTF-8 (a part ends before
// the lead byte of a character, never inside it), so each crosses as text
// of its own. A reply is forgotten with its last part, or with clear() when
// the page that would ask for it is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::shell {

class ReplyParts {
 public:
  // About 10 ms on either main thread on a busy computer, and about what a
  // thousand-row slice of the queue (what the page polls) comes to: such a
  // slice crosses whole or in two parts, not in a handful of round trips.
  static constexpr std::size_t kPartBytes = 512 * 1024;

  explicit ReplyParts(std::size_t part_bytes = kPartBytes) : part_bytes_(part_bytes < 4 ? 4 : part_bytes) {}

  bool needs_parts(std::size_t reply_bytes) const { return reply_bytes > part_bytes_; }

  // Keeps `text` and returns the header the call is answered with.
  std::string park(std::string text);

  // The next part of reply `token`; nothing for a token not held (never
  // given, already finished, or cleared).
  std::optional<std::string> next(std::uint64_t token);

  // Forgets every reply held.
  void clear() { held_.clear(); }

  std::size_t held() const { return held_.size(); }

 private:
  struct Held {
    std::string text;
    std::vector<std::size_t> ends;  // where each part ends
    std::size_t given = 0;          // parts handed out
  };

  std::size_t part_bytes_;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, Held> held_;
};

// Where the parts of `text` end, each at most `part_bytes` long (at least 4,
// the longest UTF-8 character) and none splitting a character.
std::vector<std::size_t> part_ends(std::string_view text, std::size_t part_bytes);

}  // namespace tessellane::shell
