// The program's own copy of its command line.
#include "deep_link/arguments.hpp"

#include <cstring>

namespace tessellane::deep_link {

ProgramArguments ProgramArguments::take(int argc, char** argv) {
  ProgramArguments args;
  for (int i = 0; i < argc && argv[i]; ++i) args.values_.emplace_back(argv[i]);
  // The copies must be complete before the loop below zeroes the bytes they are read from.
  args.point_at_values();
  // The copies are made; now nothing of a link stays in the block that
  // /proc/PID/cmdline shows.
  for (int i = 1; i < argc && argv[i]; ++i) {
    volatile char* bytes = argv[i];
    // The length is taken once, before the first zero is written; measured again on each pass it
    // would be 0 after one byte. Writing through a volatile pointer keeps the stores from being
    // optimised away.
    for (std::size_t n = std::strlen(argv[i]); n > 0; --n) *bytes++ = '\0';
  }
  return args;
}

ProgramArguments::ProgramArguments(ProgramArguments&& other) noexcept : values_(std::move(other.values_)) {
  // Only the strings are moved, so the pointer table and count are rebuilt from them, and any
  // rearrangement made through argv() is lost.
  point_at_values();
}

ProgramArguments& ProgramArguments::operator=(ProgramArguments&& other) noexcept {
  values_ = std::move(other.values_);
  point_at_values();
  return *this;
}

void ProgramArguments::point_at_values() {
  pointers_.clear();
  for (auto& v : values_) pointers_.push_back(v.data());
  // The terminator is not counted: two values give three pointers and an argc_ of 2.
  pointers_.push_back(nullptr);
  argc_ = static_cast<int>(values_.size());
  argv_ = pointers_.data();
}

bool carries_link(std::string_view argument) {
  static constexpr std::string_view kScheme = "tessellane:";
  std::string folded;
  folded.reserve(argument.size());
  for (char c : argument) {
    // Skipping these lets "tessel\tlane:" still match.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return folded.find(kScheme) != std::string::npos;
}

std::vector<std::string> without_links(const std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0 || !carries_link(arguments[i])) kept.push_back(arguments[i]);
  }
  return kept;
}

}  // namespace tessellane::deep_link
