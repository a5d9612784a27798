// Untyped JSON documents read with the record reader's rules and texts.
#include "api/json_tree.hpp"

#include <string>

namespace tessellane::api {

namespace {

// Builds an untyped value tree by recursive descent over one shared JsonReader, choosing the
// branch from the byte that peek() shows. read_json_value starts it on the whole body and then
// calls finish(). A false return stops every level at once, and the reader itself carries the
// error text back to read_json_value.
bool read_any(JsonReader& r, nlohmann::json& out) {
  const int c = r.peek();
  switch (c) {
    case '{': {
      if (!r.begin_object()) return false;
      out = nlohmann::json::object();
      std::string key;
      for (;;) {
        bool has_key = false;
        if (!r.next_key(key, has_key)) return false;
        if (!has_key) return true;
        nlohmann::json value;
        if (!r.colon() || !read_any(r, value)) return false;
        // Assigning through operator[] overwrites, so {"a":1,"a":2} ends as {"a":2}; emplace would
        // keep the first value instead.
        out[key] = std::move(value);
      }
    }
    case '[': {
      if (!r.begin_array()) return false;
      out = nlohmann::json::array();
      for (;;) {
        bool has_element = false;
        if (!r.next_element(has_element)) return false;
        if (!has_element) return true;
        nlohmann::json value;
        if (!read_any(r, value)) return false;
        out.push_back(std::move(value));
      }
    }
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case 'n': out = nullptr; return r.read_null();
    // Any byte that starts no other kind of value also lands here, so read_number is what refuses
    // it.
    default: {
      JsonNumber n;
      if (!r.read_number(n)) return false;
      switch (n.kind) {
        // The number's kind is kept in the tree: 5 is stored unsigned, -5 signed and 1.5 as a
        // double.
        case JsonNumber::Kind::Unsigned: out = n.unsigned_value; break;
        case JsonNumber::Kind::Signed: out = n.signed_value; break;
        case JsonNumber::Kind::Float: out = n.float_value; break;
      }
      return true;
    }
  }
}

}  // namespace

JsonResult<nlohmann::json> read_json_value(std::string_view body) {
  JsonReader reader(body);
  nlohmann::json out;
  if (!read_any(reader, out) || !reader.finish()) return std::unexpected(reader.error());
  return out;
}

}  // namespace tessellane::api
