// The bound of connections to one host: requests beyond it wait for a
// connection of that host and are answered once one is free, on one lane
// and shared out between lanes; a bound below the lane count still bounds,
// one connection on each lane.
#include <condition_variable>

#include "http/client.hpp"
#include "http_fixture.hpp"

namespace tessellane::http::test {
namespace {

TEST_F(HttpTest, RequestsBeyondTheHostBoundWaitForAConnection) {
  struct Case {
    std::size_t lanes, bound, at_once;
  };
  for (const Case c : {Case{1, 4, 4}, Case{2, 4, 4}, Case{2, 1, 2}}) {
    SCOPED_TRACE(fmt::format("{} lanes, bound {}", c.lanes, c.bound));
    ClientOptions options = with_lanes(c.lanes);
    options.max_host_connections = c.bound;
    start_client(options);
    http_.reset();
    auto& server = http_server();
    std::mutex mu;
    std::condition_variable changed;
    std::size_t held = 0, most = 0, released = 0, answered = 0;
    server.svr->Get("/held", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      most = std::max(most, ++held);
      changed.notify_all();
      changed.wait(lock, [&] { return released > answered; });
      ++answered;
      --held;
      changed.notify_all();
      res.set_content("ok", "text/plain");
    });
    server.start();
    constexpr std::size_t kAsked = 12;
    // Whatever the checks come to, every request held is let go at the end.
    struct LetAllGo {
      std::mutex& mu;
      std::condition_variable& changed;
      std::size_t& released;
      ~LetAllGo() {
        std::lock_guard lock(mu);
        released = kAsked;
        changed.notify_all();
      }
    } let_all_go{mu, changed, released};

    std::vector<std::future<Result<Response>>> replies;
    for (std::size_t i = 0; i < kAsked; ++i) {
      replies.push_back(asio::co_spawn(io(), client().send(get(server.url("/held")), 1 << 20), asio::use_future));
    }
    // The bound's worth are served (the requests spread evenly over the
    // lanes, each lane holding its share); each answer lets one waiting
    // request of its lane in.
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held >= c.at_once; })) << held;
    }
    for (std::size_t done = 0; done < kAsked; ++done) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held > 0; })) << "after " << done;
      ++released;
      changed.notify_all();
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return answered == done + 1; }));
    }
    for (auto& r : replies) {
      ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
      auto reply = r.get();
      ASSERT_TRUE(reply) << reply.error().display();
      EXPECT_EQ(reply->status, 200);
    }
    EXPECT_EQ(most, c.at_once);
  }
}

}  // namespace
}  // namespace tessellane::http::test
