// The download batches that are reading the files already in their folder,
// by the request id the page sent with enqueue_download: what
// download_check_status answers while the page waits for the batch.
//
//   DownloadChecks checks;                           // one per program
//   {
//     auto batch = checks.enter("download-7");       // for as long as enqueue_download runs
//     batch.checking(120);                           // it reads 120 files already there
//     checks.checking_files("download-7");           // 120
//   }                                                // ended: std::nullopt again
//
// A batch is listed from the moment it says how many files it reads until
// it ends, however it ends. At most `capacity` batches are listed at once;
// one beyond them is not (its page is told nothing, the batch runs as any).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessellane::commands {

class DownloadChecks {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  explicit DownloadChecks(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  DownloadChecks(const DownloadChecks&) = delete;
  DownloadChecks& operator=(const DownloadChecks&) = delete;

  // One batch's place in the list; destroying it takes the batch out.
  // Another batch entered later under the same id takes the id over, and
  // this one's end then leaves it listed.
  class Batch {
   public:
    Batch(Batch&& other) noexcept;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Batch& operator=(Batch&&) = delete;
    ~Batch();
    // The batch reads `files` files already in its folder. Any thread.
    void checking(std::size_t files) const;

   private:
    friend class DownloadChecks;
    Batch(DownloadChecks* owner, std::string request_id, std::uint64_t serial)
        : owner_(owner), request_id_(std::move(request_id)), serial_(serial) {}
    DownloadChecks* owner_;  // outlives the batch; null once moved from
    std::string request_id_;
    std::uint64_t serial_;
  };

  // The registry must outlive the batch.
  [[nodiscard]] Batch enter(std::string request_id);
  // How many files the batch of `request_id` is reading; std::nullopt when
  // no batch of that id has said so or it has ended.
  std::optional<std::size_t> checking_files(const std::string& request_id) const;

 private:
  struct Checking {
    std::uint64_t serial;
    std::size_t files;
  };
  void set(const Batch& batch, std::size_t files);
  void erase(const Batch& batch);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t serials_ = 0;
  std::unordered_map<std::string, Checking> checking_;
};

}  // namespace tessellane::commands
