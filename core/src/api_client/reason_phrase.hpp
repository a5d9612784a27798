// The reason phrase of an HTTP status, for error texts. A module of its own:
// the download's range checks need it without the whole backend client.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessellane::api {

// The registry's reason phrase for a status ("Not Found"); empty for a code
// without one.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace tessellane::api
