// Error answers of the object storage in a form a person can read.
//
// The storage answers a refused PUT with an S3-style XML document:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>
//
// The HTTP layer keeps that body as the error's text; shown as it is, the
// user reads markup. readable_storage_error keeps the error's kind and status
// and replaces such a text by "AccessDenied: Request has expired".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tessellane::transfer {

// "Code: Message" (or the one of them present) of an XML error document,
// with the five predefined XML entities decoded; none when `body` is not
// one.
std::optional<std::string> storage_error_summary(std::string_view body);

// A Server error whose text is a storage XML error document, with that text
// replaced by its summary; any other error unchanged.
CoreError readable_storage_error(CoreError error);

}  // namespace tessellane::transfer
