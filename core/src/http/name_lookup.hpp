// The addresses a host name resolves to on this computer, for a request
// that may not reach this computer and goes through a proxy: the proxy is
// handed the name, so the client looks it up itself, as a direct request
// would, to see whether it points here.
//
// The client's fixed entries (`ClientOptions::resolve`, curl's
// "host:port:address[,address...]" form) come first, as they do for curl;
// any other name goes to the system resolver, off the caller's thread and
// within a time bound.
//
//   auto found = co_await addresses_of("storage.example.com", 443, options.resolve, 15s);
//   // an error: no answer within 15 s (or cancelled); an empty list: the
//   // name does not resolve here
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/this_computer.hpp"

namespace tessellane::http {

// The addresses a fixed entry gives `host` at `port` (ASCII case ignored);
// none when no entry names them.
std::optional<std::vector<IpAddress>> fixed_addresses(std::string_view host, int port,
                                                      const std::vector<std::string>& entries);

// The addresses of `host` at `port`: from the fixed entries, else from the
// system resolver (every address family). Fails with `timeout` when the
// resolver has not answered within `bound`, and with the cancelled error
// when the awaiting coroutine is cancelled first.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<IpAddress>>> addresses_of(std::string host, int port,
                                                                                  std::vector<std::string> entries,
                                                                                  std::chrono::milliseconds bound,
                                                                                  CoreError timeout);

}  // namespace tessellane::http
