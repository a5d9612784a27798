// The reply rules: status and error text to CoreError kinds, error-text
// extraction from bodies, ETag checks and JSON decode failures.
#include <gtest/gtest.h>

#include <string>

#include "api_client/client.hpp"

namespace tessellane::api {
namespace {

// Feeds fixed literals straight to the reply-handling functions of the API client and compares
// exact results, so no server or io loop is involved. The status, body-text and decode tests pin
// whole message strings: a change of wording, trimming or column counting fails here. The tests
// share no state and can run in any order. Table-driven ones name the current case through
// SCOPED_TRACE, since one loop covers many inputs.
struct StatusCase {
  std::uint16_t status;
  std::string text;
  ErrorKind kind;
  std::string message;  // expected message (empty for kinds without one)
};

// The table also fixes which rule wins when several could apply. 403 and 429 keep their own kind
// even when the text mentions a quota, while for 402, 404 and 500 the quota wording decides. For
// 404, "link not found; quota" is QuotaExceeded, not the Server error that "Share LINK NOT FOUND"
// gives. Without text, a Server error takes the reason phrase, or "request failed" when the status
// has none, as with 499.
TEST(ReplyMapping, StatusAndTextChooseTheKind) {
  const StatusCase cases[] = {
      {401, "Invalid CREDENTIALS for this account", ErrorKind::Server, "Invalid CREDENTIALS for this account"},
      {401, "Password required", ErrorKind::Server, "Password required"},
      {401, "requires2FA", ErrorKind::Server, "requires2FA"},
      {401, "access token expired", ErrorKind::Unauthorized, ""},
      {401, "", ErrorKind::Unauthorized, ""},  // "Unauthorized" names no phrase
      {403, "storage quota reached", ErrorKind::Forbidden, ""},
      {404, "Share LINK NOT FOUND", ErrorKind::Server, "Share LINK NOT FOUND"},
      {404, "", ErrorKind::NotFound, ""},
      {404, "room not found", ErrorKind::NotFound, ""},
      {404, "link not found; quota", ErrorKind::QuotaExceeded, "link not found; quota"},
      {429, "quota of requests", ErrorKind::RateLimited, ""},
      {402, "Quota exceeded", ErrorKind::QuotaExceeded, "Quota exceeded"},
      {500, "monthly Quota used up", ErrorKind::QuotaExceeded, "monthly Quota used up"},
      {500, "", ErrorKind::Server, "Internal Server Error"},
      {503, "", ErrorKind::Server, "Service Unavailable"},
      {499, "", ErrorKind::Server, "request failed"},
      {520, "", ErrorKind::Server, "request failed"},
      {300, "", ErrorKind::Server, "Multiple Choices"},
      {400, "fileName is required", ErrorKind::Server, "fileName is required"},
      // A non-ASCII letter in place of one of the letters does not match.
      {500, "qu\xC3\xB6ta", ErrorKind::Server, "qu\xC3\xB6ta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " '" << c.text << "'");
    const CoreError e = map_error_status(c.status, c.text);
    EXPECT_EQ(e.kind(), c.kind);
    // Matching ignores case, but the message must come back in its original spelling.
    EXPECT_EQ(e.message(), c.message);
    // Only Server errors are checked for the numeric status.
    if (c.kind == ErrorKind::Server) {
      EXPECT_EQ(e.server_status(), c.status);
    }
  }
}

// A phrase counts anywhere in the text, but a shared word is not enough: "invalid password"
// matches and "invalid token" does not.
TEST(ReplyMapping, UnauthorizedPhrasesIgnoreAsciiCaseOnly) {
  EXPECT_TRUE(should_surface_unauthorized_message("TWO-FACTOR REQUIRED"));
  EXPECT_TRUE(should_surface_unauthorized_message("x invalid password y"));
  EXPECT_FALSE(should_surface_unauthorized_message("invalid token"));
  EXPECT_FALSE(should_surface_unauthorized_message(""));
}

TEST(ReplyMapping, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
  // Unlisted codes give an empty phrase, which the status mapping relies on for its fallback text.
  EXPECT_EQ(reason_phrase(499), "");
  EXPECT_EQ(reason_phrase(599), "");
}

// A usable "message" comes before "error", and both are trimmed. A blank "error" string yields
// empty text, but when neither key holds a string the whole body is returned, as it is for arrays,
// bare strings and JSON with trailing text. A byte that is not valid UTF-8 becomes U+FFFD.
TEST(ReplyMapping, ErrorTextFromBody) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"message": "  busy  "})", "busy"},
      {R"({"message": "", "error": "  rate_limited "})", "rate_limited"},
      {R"({"message": 3, "error": "   "})", ""},
      {R"({"error": 7, "detail": "x"})", R"({"error": 7, "detail": "x"})"},
      {R"({"Message": "case matters"})", R"({"Message": "case matters"})"},
      {"  plain text\n", "plain text"},
      {R"(["message"])", R"(["message"])"},
      {R"("just a string")", R"("just a string")"},
      {R"({"message": "a"} trailing)", R"({"message": "a"} trailing)"},
      {"", ""},
      {" \t\r\n", ""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(error_text_from_body(body), want);
  }
}

// Outer spaces and tabs are dropped, while the quotes and the weak prefix W/ stay part of the tag.
// Blank values, non-ASCII bytes and control characters count as no tag at all.
TEST(ReplyMapping, UsableEtag) {
  EXPECT_EQ(usable_etag(std::string_view("  \"abc\"  ")), "\"abc\"");
  EXPECT_EQ(usable_etag(std::string_view("\tW/\"x\"")), "W/\"x\"");
  EXPECT_EQ(usable_etag(std::nullopt), std::nullopt);
  EXPECT_EQ(usable_etag(std::string_view("")), std::nullopt);
  EXPECT_EQ(usable_etag(std::string_view("   ")), std::nullopt);
  EXPECT_EQ(usable_etag(std::string_view("\"ab\xC3\xA9\"")), std::nullopt);
  EXPECT_EQ(usable_etag(std::string_view("a\x01")), std::nullopt);
}

TEST(ReplyMapping, DecodeFailuresAreNetworkErrorsWithPosition) {
  auto empty = decode_reply<AccountSessionResponse>("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::Network);
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");

  auto missing = decode_reply<UploadCancelResponse>(R"({"uploadId":"u"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Network);
  // The body is 16 bytes long, so the missing field is reported at the closing brace, once the
  // object has ended.
  EXPECT_EQ(missing.error().message(), "missing field `status` at line 1 column 16");

  // Even a target that accepts every JSON type needs a value; whitespace alone is a failure.
  auto untyped_empty = decode_reply<nlohmann::json>("  ");
  ASSERT_FALSE(untyped_empty);
  EXPECT_EQ(untyped_empty.error().kind(), ErrorKind::Network);

  auto ok = decode_reply<nlohmann::json>(R"( {"ok": true} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["ok"], true);
}

// A bare line feed counts as well as CR LF, since either could end the field early and start
// another.
TEST(ReplyMapping, LineBreaksInHeaderValues) {
  EXPECT_TRUE(has_line_break("abc\r\nX-Injected: 1"));
  EXPECT_TRUE(has_line_break("abc\n"));
  EXPECT_FALSE(has_line_break("abc.def-ghi"));
}

}  // namespace
}  // namespace tessellane::api

namespace tessellane::api::test {
namespace {

// A malformed reply of a token endpoint must not carry a token into an
// error text (and from there into a WARN line).
TEST(ReplyMapping, DecodeErrorsDoNotQuoteLongStringValues) {
  const std::string secret = "rt-9f8e7d6c5b4a39281706";
  // Both bodies put the string where another type is expected, so the type error has a value it
  // could quote.
  for (const std::string& body : {R"({"user":")" + secret + "\"}", R"({"requires2FA":")" + secret + "\"}"}) {
    SCOPED_TRACE(body);
    auto r = decode_reply<AccountSessionResponse>(body);
    ASSERT_FALSE(r);
    // Searching for an inner piece also catches a message that quotes only part of the value.
    EXPECT_EQ(r.error().message().find("9f8e7d6c"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("string (23 bytes, not shown)"), std::string::npos) << r.error().message();
  }
  // Short values are still quoted, as before.
  auto short_value = decode_reply<AccountSessionResponse>(R"({"requires2FA":"yes"})");
  ASSERT_FALSE(short_value);
  // Column 20 is the closing quote of "yes": a type error points at the end of the value, not of
  // the object.
  EXPECT_EQ(short_value.error().message(), "invalid type: string \"yes\", expected a boolean at line 1 column 20");
}

}  // namespace
}  // namespace tessellane::api::test
