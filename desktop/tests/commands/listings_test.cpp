// The page's listings against a backend that holds every listing until the
// test lets it go: only a few run at once, the rest waiting their turn; a
// listing cancelled by its request id, waiting or running, ends at once as
// cancelled and gives its turn to the next.
#include <httplib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <map>
#include <set>

#include "commands/listings.hpp"
#include "fixture.hpp"
#include "runtime/clock.hpp"
#include "support/listen_thread.hpp"

namespace tessellane::commands::test {
namespace {

using namespace std::chrono_literals;

// A backend whose manifest and file-list requests are each held until
// released, by the folder they list.
class HeldListings {
 public:
  HeldListings() {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1);  // no connection outlives its listing
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    const auto hold = [this](const httplib::Request& req, httplib::Response& res) {
      const std::string folder = req.get_param_value("folder");
      std::unique_lock lock(mu_);
      held_.insert(folder);
      most_ = std::max(most_, held_.size());
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_.contains(folder) || ending_; });
      held_.erase(folder);
      res.set_content(page(), "application/json");
    };
    server_.Get("/api/desktop-transfer/v1/rooms/r/manifest", hold);
    server_.Get("/api/desktop-transfer/v1/rooms/r/files", hold);
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_.emplace(server_);
  }
  ~HeldListings() {
    end();
    listener_->stop();
  }
  // Answers every listing held and every later one at once.
  void end() {
    std::lock_guard lock(mu_);
    ending_ = true;
    changed_.notify_all();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void release(const std::string& folder) {
    std::lock_guard lock(mu_);
    released_.insert(folder);
    changed_.notify_all();
  }
  // Waits until the listings held are exactly `folders`.
  bool wait_held(const std::set<std::string>& folders) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return held_ == folders; });
  }
  // Waits until `count` listings are held; what they list.
  std::optional<std::set<std::string>> wait_held_count(std::size_t count) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 60s, [&] { return held_.size() == count; })) return std::nullopt;
    return held_;
  }
  std::size_t most_at_once() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  static std::string page() {
    return nlohmann::json{{"room",
                           {{"roomId", "r"},
                            {"reviewRoomId", "rv"},
                            {"roomName", "Room"},
                            {"canUpload", true},
                            {"canDownload", true}}},
                          {"generatedAt", "2026-01-01T00:00:00Z"},
                          {"folders", nlohmann::json::array()},
                          {"files", nlohmann::json::array()},
                          {"hasMore", false}}
        .dump();
  }

  httplib::Server server_;
  int port_ = 0;
  std::optional<tessellane::test::ListenThread> listener_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> held_, released_;
  std::size_t most_ = 0;
  bool ending_ = false;
};

class PageListings : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    ASSERT_TRUE(state_->api.set_server_url(backend_.origin()));
    io_.run(state_->api.set_room_token("room-token"));
  }
  void TearDown() override {
    // Every call answered before the backend goes.
    backend_.end();
    for (auto& [folder, reply] : started_) reply.wait_for(60s);
    CommandsFixture::TearDown();
  }

  // Starts a listing (`command`: list_manifest or list_files) of folder
  // `folder`, under `request_id` when not empty.
  std::shared_future<Reply> start(const std::string& folder, const std::string& request_id = "",
                                  const std::string& command = "list_manifest") {
    auto promise = std::make_shared<std::promise<Reply>>();
    std::shared_future<Reply> future = promise->get_future().share();
    json args = command == "list_files" ? json{{"input", {{"roomId", "r"}, {"folder", folder}}}}
                                        : json{{"roomId", "r"}, {"folder", folder}};
    if (!request_id.empty()) args["requestId"] = request_id;
    shell::CommandReply reply(command, [promise](bool ok, std::string text) { promise->set_value(Reply{ok, text}); });
    EXPECT_TRUE(dispatcher_->dispatch(command, args, reply));
    started_.emplace_back(folder, future);
    return future;
  }
  static Reply answer(const std::shared_future<Reply>& f) {
    if (f.wait_for(60s) != std::future_status::ready) return Reply{false, "<no answer>"};
    return f.get();
  }
  static bool answered(const std::shared_future<Reply>& f) { return f.wait_for(0s) == std::future_status::ready; }

  HeldListings backend_;
  std::vector<std::pair<std::string, std::shared_future<Reply>>> started_;
};

TEST_F(PageListings, OnlyAFewRunAtOnceAndTheRestWaitTheirTurn) {
  // Twice the bound and more, whatever it is: the rest always wait.
  constexpr std::size_t kAsked = 2 * kListingsAtOnce + 4;
  std::map<std::string, std::shared_future<Reply>> replies;
  for (std::size_t i = 0; i < kAsked; ++i) {
    const std::string folder = "f" + std::to_string(i);
    replies.emplace(folder, start(folder));
  }
  // A few run; each one answered lets one waiting in.
  for (std::size_t done = 0; done < kAsked; ++done) {
    const auto held = backend_.wait_held_count(std::min(kListingsAtOnce, kAsked - done));
    ASSERT_TRUE(held) << "after " << done << " answered";
    const std::string folder = *held->begin();
    backend_.release(folder);
    const Reply r = answer(replies.at(folder));
    EXPECT_TRUE(r.ok) << r.text;
    replies.erase(folder);
    for (const auto& [other, reply] : replies) EXPECT_FALSE(answered(reply)) << other << " answered unreleased";
  }
  // Four: what four listings hold of a backend's long answers at once is
  // the memory the page's listings may take.
  EXPECT_EQ(backend_.most_at_once(), 4u);
}

TEST_F(PageListings, ACancelEndsAWaitingOrRunningListingAndGivesItsTurnToTheNext) {
  std::set<std::string> running;
  std::vector<std::shared_future<Reply>> held;
  for (std::size_t i = 0; i < kListingsAtOnce; ++i) {
    held.push_back(start("h" + std::to_string(i), "held-" + std::to_string(i)));
    running.insert("h" + std::to_string(i));
  }
  ASSERT_TRUE(backend_.wait_held(running));
  const auto waiting = start("w", "waiting");

  // A waiting listing cancelled ends at once, and never reaches the backend
  // (the cancel may even come before the listing is known).
  EXPECT_EQ(call("cancel_listing", {{"requestId", "waiting"}}).text, "null");
  const Reply w = answer(waiting);
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.text, kListingCancelled);

  // A running one cancelled ends at once, while the backend still holds
  // it, and the next one asked takes its turn.
  const auto next = start("n", "next");
  const Reply c = call("cancel_listing", {{"requestId", "held-0"}});
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.text, "null");
  const Reply h0 = answer(held[0]);
  EXPECT_FALSE(h0.ok);
  EXPECT_EQ(h0.text, kListingCancelled);
  running.insert("n");
  ASSERT_TRUE(backend_.wait_held(running));  // "h0" still held by the backend, "n" running beside it

  // A cancel sent before its listing starts ends that listing at once.
  EXPECT_EQ(call("cancel_listing", {{"requestId", "early"}}).text, "null");
  const Reply early = answer(start("e", "early"));
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.text, kListingCancelled);

  // An id that names no listing, or one already ended: null, nothing else ends.
  EXPECT_EQ(call("cancel_listing", {{"requestId", "no-such-listing"}}).text, "null");
  EXPECT_EQ(call("cancel_listing", {{"requestId", "waiting"}}).text, "null");
  EXPECT_FALSE(answered(next));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(answered(held[i])) << i;

  for (const auto& folder : running) backend_.release(folder);
  EXPECT_TRUE(answer(next).ok);
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(answer(held[i]).ok) << i;

  // A remembered cancel ends one listing only: the next under that id runs.
  backend_.release("e-again");
  const Reply again = answer(start("e-again", "early"));
  EXPECT_TRUE(again.ok) << again.text;
}

TEST_F(PageListings, BothListingsTakeARequestIdAndTheCancelNeedsOne) {
  // A file list is cancelled by its id as a manifest listing is.
  const auto files = start("lf", "files-1", "list_files");
  ASSERT_TRUE(backend_.wait_held({"lf"}));
  EXPECT_EQ(call("cancel_listing", {{"requestId", "files-1"}}).text, "null");
  const Reply cancelled = answer(files);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.text, kListingCancelled);

  EXPECT_EQ(call("cancel_listing").text,
            "invalid args `requestId` for command `cancel_listing`: command cancel_listing missing required key "
            "requestId");
  EXPECT_EQ(call("list_manifest", {{"roomId", "r"}, {"requestId", 7}}).text,
            "invalid args `requestId` for command `list_manifest`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(call("list_files", {{"input", {{"roomId", "r"}}}, {"requestId", 7}}).text,
            "invalid args `requestId` for command `list_files`: invalid type: integer `7`, expected a string");
}

TEST(ListingsAlone, ACancelThatComesAsTheListingStartsEndsIt) {
  // The cancel comes from the listing itself, on another thread, as soon as
  // it runs: before or after the listing is known by its id, never in a gap
  // between the two where it would be kept for a later listing and this one
  // would run on.
  constexpr int kListings = 2000;
  boost::asio::thread_pool pool(4);
  Listings listings;
  std::vector<std::future<Outcome>> outcomes;
  for (int i = 0; i < kListings; ++i) {
    const std::string id = "req-" + std::to_string(i);
    auto listing = [](Listings& l, std::string id) -> boost::asio::awaitable<Outcome> {
      l.cancel(id);
      (void)co_await runtime::sleep_for(std::chrono::minutes(10));
      co_return refuse("the listing ran on after its cancel");
    };
    outcomes.push_back(boost::asio::co_spawn(pool, listings.run(pool.get_executor(), id, listing(listings, id)),
                                             boost::asio::use_future));
  }
  int hung = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < kListings; ++i) {
    if (outcomes[i].wait_until(deadline) != std::future_status::ready) {
      ++hung;
      continue;
    }
    const Outcome out = outcomes[i].get();
    ASSERT_FALSE(out.has_value()) << i;
    EXPECT_EQ(out.error(), kListingCancelled) << i;
  }
  EXPECT_EQ(hung, 0);
  pool.stop();
  pool.join();
}

TEST(ListingsAlone, AListingUnderAnIdCancelledBeforeItIsAskedNeverRuns) {
  // Its task is never started: the listing's own first steps (which would
  // reach the backend) do not run even though the cancel would still be
  // found once the task was known.
  boost::asio::io_context io;
  Listings listings;
  listings.cancel("early");
  int ran = 0;
  auto listing = [](int& ran) -> boost::asio::awaitable<Outcome> {
    ++ran;
    co_return Answer::null();
  };
  auto out = boost::asio::co_spawn(io, listings.run(io.get_executor(), "early", listing(ran)), boost::asio::use_future);
  io.run();
  ASSERT_EQ(out.wait_for(0s), std::future_status::ready);
  const Outcome early = out.get();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), kListingCancelled);
  EXPECT_EQ(ran, 0);
  // The cancel was used up: the next listing under that id runs.
  io.restart();
  auto again = boost::asio::co_spawn(io, listings.run(io.get_executor(), "early", listing(ran)), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(again.get().has_value());
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tessellane::commands::test
