// The fixed error texts of the HTTP client and the failure each stands for.
//
// Every transport failure is one of these phrases, so an error text never
// carries an address, a query or a header value.
#pragma once

#include <string_view>

#include "http/types.hpp"

namespace tessellane::http::internal {

// Pairs each fixed error text with a failure kind and turns such a pair into the client's
// CoreError. The constants hold views of string literals, so they own no memory and stay valid for
// the whole run. A table repeats the constants by value, for code that has to walk them, and
// error_of passes on the text alone. The wording is therefore what ties a finished error to its
// row, and changing a text changes more than a message.
struct Phrase {
  Failure failure;
  std::string_view text;
};

// The prefixes overlap: a text that begins with kBodyStreamPrefix also begins with this one, so a
// test by prefix has to try the longer one first.
inline constexpr std::string_view kSendPrefix = "error sending request";
inline constexpr std::string_view kBodyPrefix = "error decoding response body";
inline constexpr std::string_view kBodyStreamPrefix = "error sending request: body stream";

inline constexpr Phrase kBuilderInvalidUrl{Failure::Builder, "builder error: invalid URL"};
inline constexpr Phrase kBuilderScheme{Failure::Builder, "builder error: unsupported URL scheme"};
inline constexpr Phrase kBuilder{Failure::Builder, "builder error"};
inline constexpr Phrase kRedirect{Failure::Redirect, "error following redirect"};
inline constexpr Phrase kRefused{Failure::Connect, "error sending request: connection refused"};
inline constexpr Phrase kUnreachable{Failure::Connect, "error sending request: network unreachable"};
inline constexpr Phrase kCouldNotConnect{Failure::Connect, "error sending request: could not connect"};
inline constexpr Phrase kResolve{Failure::Connect, "error sending request: could not resolve host"};
// The name lookup gives this when a lookup ends as TryLater, and also when a wait's bound passes
// before its name got a thread. A name that does not exist gives an empty address list there
// instead. The text extends that of kResolve, so only a comparison of the whole text tells the two
// apart.
inline constexpr Phrase kResolveForNow{Failure::Connect, "error sending request: could not resolve host for now"};
inline constexpr Phrase kTls{Failure::Connect, "error sending request: TLS handshake failed"};
inline constexpr Phrase kCertificate{Failure::Connect, "error sending request: certificate verification failed"};
inline constexpr Phrase kConnectTimeout{Failure::ConnectTimeout, "error sending request: connect timed out"};
inline constexpr Phrase kTimeout{Failure::Timeout, "error sending request: operation timed out"};
// Shares its kind with kTimeout although it starts with kBodyPrefix: the prefix alone does not
// settle the Failure.
inline constexpr Phrase kBodyTimeout{Failure::Timeout, "error decoding response body: operation timed out"};
inline constexpr Phrase kClosedBeforeReply{Failure::Send, "error sending request: connection closed before a reply"};
inline constexpr Phrase kSendFailed{Failure::Send, "error sending request: connection failed while sending"};
inline constexpr Phrase kBadReply{Failure::Send, "error sending request: invalid reply from server"};
// The text is exactly kSendPrefix, with no detail after it, as kBody's is exactly kBodyPrefix.
inline constexpr Phrase kSend{Failure::Send, "error sending request"};
inline constexpr Phrase kBodyCut{Failure::Body,
                                 "error decoding response body: connection closed before the body was complete"};
inline constexpr Phrase kBodyEncoding{Failure::Body, "error decoding response body: invalid content encoding"};
inline constexpr Phrase kBody{Failure::Body, "error decoding response body"};
// Counts as BodyStream, not Send, despite opening with kSendPrefix.
inline constexpr Phrase kBodyShort{Failure::BodyStream,
                                   "error sending request: body stream ended before its declared length"};
inline constexpr Phrase kBodyLong{Failure::BodyStream,
                                  "error sending request: body stream is longer than its declared length"};

// Holds copies, so a phrase added above is absent here until it is listed too.
inline constexpr Phrase kAllPhrases[] = {
    kBuilderInvalidUrl, kBuilderScheme, kBuilder,  kRedirect,    kRefused,        kUnreachable,  kCouldNotConnect,
    kResolve,           kResolveForNow, kTls,      kCertificate, kConnectTimeout, kTimeout,      kBodyTimeout,
    kClosedBeforeReply, kSendFailed,    kBadReply, kSend,        kBodyCut,        kBodyEncoding, kBody,
    kBodyShort,         kBodyLong,
};

// Drops `p.failure`; the string made here owns its characters.
inline CoreError error_of(const Phrase& p) { return CoreError::network(std::string(p.text)); }

// A streamed request body failed with `cause`; its display text follows.
CoreError body_stream_error(const CoreError& cause);

}  // namespace tessellane::http::internal
