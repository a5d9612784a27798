// Header lists, cancel handles and the mapping of error texts to failures.
#include "http/types.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http/internal/cancel_state.hpp"
#include "http/internal/errors.hpp"
#include "util/ascii.hpp"

namespace tessellane::http {

namespace {

// Keeps header fields in one ordered list searched without regard to ASCII case, hands out cancel
// handles that share one state, and turns error texts back into failures. An error carries only a
// kind and a message, so the functions that build errors and those that recognise them share the
// same text constants. Rewording an error elsewhere than in its constant breaks its recognition.
constexpr std::string_view kTooLargePrefix = "response body exceeds ";
constexpr std::string_view kThisComputerRefused = ", which this request may not reach";

}  // namespace

// The new field goes to the end: setting A in the list A, B, A leaves B, A. The removal has to
// come first, since `name` is moved from afterwards.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [name](const Field& f) { return util::ascii_iequals(f.name, name); });
}

void Headers::continue_last(std::string_view more) {
  if (fields_.empty()) return;
  std::string& value = fields_.back().value;
  value += ' ';
  value += more;
}

// The view points into the stored field, so it holds only until the list changes. A field with an
// empty value gives an empty view, not none.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (util::ascii_iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (util::ascii_iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

CancelHandle CancelHandle::make() {
  CancelHandle h;
  // Copies of the handle share this state, so cancelling one cancels them all.
  h.state_ = std::make_shared<State>();
  return h;
}

void CancelHandle::cancel() const {
  if (state_) state_->cancel();
}

bool CancelHandle::cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CoreError this_computer_refused_error(std::string_view reason) {
  return CoreError::invalid_input(fmt::format("{}{}", reason, kThisComputerRefused));
}

bool is_this_computer_refused(const CoreError& e) {
  // The size test demands a reason before the suffix, so an empty reason from
  // `this_computer_refusal_reason` always means a different error.
  return e.kind() == ErrorKind::InvalidInput && e.message().size() > kThisComputerRefused.size() &&
         e.message().ends_with(kThisComputerRefused);
}

std::string this_computer_refusal_reason(const CoreError& e) {
  if (!is_this_computer_refused(e)) return {};
  return e.message().substr(0, e.message().size() - kThisComputerRefused.size());
}

CoreError body_too_large_error(std::uint64_t limit) {
  return CoreError::invalid_input(fmt::format("{}{} bytes", kTooLargePrefix, limit));
}

std::optional<Failure> classify_failure(const CoreError& e) {
  const std::string& m = e.message();
  switch (e.kind()) {
    case ErrorKind::State:
      if (runtime::is_cancelled(e)) return Failure::Cancelled;
      return std::nullopt;
    case ErrorKind::InvalidInput:
      // Matched by prefix because the limit follows it, as in "response body exceeds 1024 bytes".
      // A refused address is InvalidInput too and falls through to none.
      if (m.starts_with(kTooLargePrefix)) return Failure::BodyTooLarge;
      return std::nullopt;
    case ErrorKind::Network:
      for (const auto& p : internal::kAllPhrases) {
        // The whole text must match, so a phrase with detail added is no longer classified here.
        if (m == p.text) return p.failure;
      }
      if (m.starts_with(internal::kBodyStreamPrefix)) return Failure::BodyStream;
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool is_transport_failure(Failure f) {
  switch (f) {
    case Failure::Connect:
    case Failure::ConnectTimeout:
    case Failure::Timeout:
    case Failure::Send: return true;
    default: return false;
  }
}

namespace internal {

CoreError body_stream_error(const CoreError& cause) {
  return CoreError::network(fmt::format("{} failed: {}", kBodyStreamPrefix, cause.display()));
}

}  // namespace internal

}  // namespace tessellane::http
