// The JSON of the entry points and the driver's lines: one parse per text and one pass per
// written text, fast on the megabyte strings that cross them. Values are jsoncpp's; the
// texts read and written are exactly those of jsoncpp's reader and compact writer.
#pragma once

#include <json/json.h>

#include <string>

namespace fbjson {

// Parses one JSON text. Strict JSON is read here; anything else (comments, trailing text,
// numbers beyond 64 bits, unusual escapes) goes to jsoncpp's reader, which decides. False
// when malformed, also when nested deeper than jsoncpp allows.
bool parse(const char* begin, const char* end, Json::Value& out);
inline bool parse(const std::string& text, Json::Value& out) {
  return parse(text.data(), text.data() + text.size(), out);
}

// Appends the compact text of `v` (no comments), as jsoncpp's stream writer with no
// indentation writes it: non-ASCII characters as \u escapes, invalid UTF-8 as U+FFFD.
void write(const Json::Value& v, std::string& out);
inline std::string write(const Json::Value& v) {
  std::string out;
  write(v, out);
  return out;
}

}  // namespace fbjson
