// Large replies cross to the page in parts.
//
// A reply of several megabytes handed over in one piece holds the GTK main
// thread while it becomes a script value and is copied to the web process,
// then the page's main thread while it is read there. Above kPartBytes the
// reply is cut (on the thread that answered) and its parts kept here; the
// call is answered with a small header instead, and the page asks for the
// parts one at a time, each a short task on both sides.
//
//   if (needs_parts(envelope.size())) cut = cut_reply(std::move(envelope));  // any thread
//   ...
//   reply(parts.park(std::move(cut)));              // the main thread
//   ...                                             // per request of the page:
//   if (auto part = parts.next(token)) answer(*part); else refuse();
//
// A reply is cut one of two ways:
//  - by its arrays, where it can be: its largest arrays (a queue's rows) are
//    left empty in the envelope, which the header carries as "whole", and
//    every part is a JSON array of the next elements of one of them, so the
//    page reads each part as it comes rather than megabytes at the end:
//      {"reply":<token>,"parts":<count>,"arrays":[[<path>,<parts>],...],"whole":<envelope>}
//    where a path lists the keys and indices from the envelope down to the
//    array, and the arrays' parts come in the order listed;
//  - otherwise as text: {"reply":<token>,"parts":<count>}, every part whole
//    UTF-8 (a part ends before the lead byte of a character, never inside
//    it), read once joined.
// The header has no "ok" at its top, so no whole reply reads as one. A
// reply is forgotten with its last part, or with clear() when the page that
// would ask for it is gone. What is held is bounded: a page that never asks
// for its parts (a script that posts to the channel itself, a page stuck
// in a loop) would otherwise keep every large reply until it reloads. Past
// either bound the oldest replies the page has not begun to read are
// dropped, never the one just parked; a reply being read keeps its parts
// until it is read or the page goes (a listing larger than the byte bound
// still arrives whole). A part of a dropped reply is refused as such, which
// the page reads as the call's rejection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellane::shell {

// About 10 ms on either main thread on a busy computer, and about what a
// thousand-row slice of the queue (what the page polls) comes to: such a
// slice crosses whole or in two parts, not in a handful of round trips.
inline constexpr std::size_t kPartBytes = 512 * 1024;

inline bool needs_parts(std::size_t reply_bytes, std::size_t part_bytes = kPartBytes) {
  return reply_bytes > part_bytes;
}

// A reply cut into parts, not yet given a token.
struct CutReply {
  std::string header_tail;  // the header after its token
  std::vector<std::string> parts;
};

// Cuts the JSON text `envelope` into parts of at most `part_bytes` (at least
// 4, the longest UTF-8 character): by its arrays where every element of the
// arrays cut fits in a part and what is left of the envelope fits in the
// header, is well-formed and has no key twice in one object; else as text.
CutReply cut_reply(std::string envelope, std::size_t part_bytes = kPartBytes);

// How much the replies not yet read may hold. Far above what the page has
// in flight at once (a few replies, each read as soon as its header comes),
// and 64 MiB is also the largest answer a command gives (the reply cap of
// the backend client), which is kept whole however large it is.
struct HeldBounds {
  std::size_t bytes = 64 * 1024 * 1024;  // the parts not yet handed out
  std::size_t replies = 32;
};

// Why a part is not given.
enum class PartRefusal {
  NotHeld,  // never given, already finished, or forgotten with the page
  Dropped,  // dropped unread to keep within the bounds
};

// The refusal the page's request for a part is answered with.
std::string_view refusal_text(PartRefusal why);

class ReplyParts {
 public:
  explicit ReplyParts(HeldBounds bounds = {}) : bounds_(bounds) {}

  // Keeps the parts and returns the header the call is answered with; drops
  // the oldest replies not begun while the bounds are passed.
  std::string park(CutReply cut);

  // The next part of reply `token`, or why there is none.
  [[nodiscard]] std::expected<std::string, PartRefusal> next(std::uint64_t token);

  // Forgets every reply held.
  void clear() {
    held_.clear();
    bytes_ = 0;
  }

  std::size_t held() const { return held_.size(); }
  std::size_t held_bytes() const { return bytes_; }

 private:
  struct Held {
    std::vector<std::string> parts;
    std::size_t given = 0;  // parts handed out
  };

  // Drops the oldest reply the page has not begun to read, other than
  // `newest`; false when there is none.
  bool drop_oldest_unread(std::uint64_t newest);

  HeldBounds bounds_;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, Held> held_;  // oldest first: tokens only grow
  std::size_t bytes_ = 0;
  // The latest tokens dropped, so that their parts are refused as dropped
  // rather than as unknown; a few hundred, oldest forgotten first.
  std::deque<std::uint64_t> dropped_;
};

// Where the parts of `text` end, each at most `part_bytes` long (at least 4)
// and none splitting a character.
std::vector<std::size_t> part_ends(std::string_view text, std::size_t part_bytes);

}  // namespace tessellane::shell
