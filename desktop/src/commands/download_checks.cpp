/*
 * Tracks in one mutex-guarded map how many files each listed batch is reading, keyed by request
 * id. enter only hands out a serial; the first checking call adds the entry through set if there
 * is room, and the Batch destructor removes it through erase. Serials settle which of two batches
 * sharing an id owns the entry.
 */
#include "commands/download_checks.hpp"

#include <utility>

namespace tessellane::commands {

DownloadChecks::Batch::Batch(Batch&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      request_id_(std::move(other.request_id_)),
      serial_(other.serial_) {}

DownloadChecks::Batch::~Batch() {
  if (owner_) owner_->erase(*this);
}

void DownloadChecks::Batch::checking(std::size_t files) const {
  if (owner_) owner_->set(*this, files);
}

DownloadChecks::Batch DownloadChecks::enter(std::string request_id) {
  std::lock_guard lock(mutex_);
  return Batch(this, std::move(request_id), ++serials_);
}

std::optional<std::size_t> DownloadChecks::checking_files(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  auto it = checking_.find(request_id);
  if (it == checking_.end()) return std::nullopt;
  return it->second.files;
}

void DownloadChecks::set(const Batch& batch, std::size_t files) {
  std::lock_guard lock(mutex_);
  auto it = checking_.find(batch.request_id_);
  if (it != checking_.end()) {
    // With serial 2 listed, a late call from serial 1 is dropped, while serial 3 would take the
    // entry over.
    if (it->second.serial <= batch.serial_) it->second = Checking{batch.serial_, files};
  } else if (checking_.size() < capacity_) {
    checking_.emplace(batch.request_id_, Checking{batch.serial_, files});
  }
}

void DownloadChecks::erase(const Batch& batch) {
  std::lock_guard lock(mutex_);
  auto it = checking_.find(batch.request_id_);
  if (it != checking_.end() && it->second.serial == batch.serial_) checking_.erase(it);
}

}  // namespace tessellane::commands
