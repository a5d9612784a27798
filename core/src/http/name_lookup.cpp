// Host names looked up as a direct request would, with a time bound.
#include "http/name_lookup.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>

#include "http/types.hpp"
#include "util/ascii.hpp"

namespace tessellane::http {

namespace asio = boost::asio;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (util::ascii_lower(a[i]) != util::ascii_lower(b[i])) return false;
  }
  return true;
}

using Answer = Result<std::vector<IpAddress>>;

// One lookup on the resolver's own thread, raced against its bound and the
// awaiter's cancellation on a strand; the first to come answers. A lookup
// that lost goes on on the resolver's thread and its answer is dropped.
struct Lookup : std::enable_shared_from_this<Lookup> {
  explicit Lookup(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand), resolver(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::ip::tcp::resolver resolver;
  asio::any_completion_handler<void(Answer)> handler;

  // On the strand.
  void finish(Answer answer) {
    if (!handler) return;
    timer.cancel();
    asio::any_completion_handler<void(Answer)> h(std::move(handler));
    asio::post(strand, asio::append(std::move(h), std::move(answer)));
  }
};

}  // namespace

std::optional<std::vector<IpAddress>> fixed_addresses(std::string_view host, int port,
                                                      const std::vector<std::string>& entries) {
  for (std::string_view entry : entries) {
    // "+host:port:..." adds an entry that ages like a looked-up one;
    // "-host:port" removes one and names no address.
    if (entry.starts_with('+')) entry.remove_prefix(1);
    if (entry.starts_with('-')) continue;
    const auto first = entry.find(':');
    const auto second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (!same_name(entry.substr(0, first), host)) continue;
    const std::string_view digits = entry.substr(first + 1, second - first - 1);
    int entry_port = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), entry_port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || entry_port != port) continue;
    std::vector<IpAddress> out;
    std::string_view list = entry.substr(second + 1);
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (auto a = IpAddress::parse(list.substr(0, comma))) out.push_back(*a);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return out;
  }
  return std::nullopt;
}

asio::awaitable<Answer> addresses_of(std::string host, int port, std::vector<std::string> entries,
                                     std::chrono::milliseconds bound, CoreError timeout) {
  if (auto fixed = fixed_addresses(host, port, entries)) co_return std::move(*fixed);
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  auto initiation = [lookup, host = std::move(host), bound, timeout = std::move(timeout)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      asio::any_completion_handler<void(Answer)> h(std::move(handler));
      lookup->handler.swap(h);
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Lookup>(lookup)](asio::cancellation_type) {
        if (auto l = weak.lock()) asio::post(l->strand, [l] { l->finish(fail(cancelled_error())); });
      });
    }
    // The timer is armed before the lookup starts, so that the lookup's
    // answer always finds it armed.
    lookup->timer.expires_after(bound);
    lookup->timer.async_wait([lookup, timeout = std::move(timeout)](boost::system::error_code ec) {
      if (!ec) lookup->finish(fail(timeout));
    });
    // No flags: every address the name has counts, whether or not this
    // computer has an interface of its family configured.
    lookup->resolver.async_resolve(host, "", asio::ip::tcp::resolver::flags{},
                                   [lookup](boost::system::error_code ec, asio::ip::tcp::resolver::results_type r) {
                                     std::vector<IpAddress> out;
                                     if (!ec) {
                                       for (const auto& entry : r) {
                                         if (auto a = IpAddress::of(entry.endpoint().data())) out.push_back(*a);
                                       }
                                     }
                                     lookup->finish(std::move(out));
                                   });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(std::move(initiation),
                                                                                        asio::use_awaitable);
}

}  // namespace tessellane::http
