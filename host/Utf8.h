#pragma once

#include <string>
#include <string_view>

// The text with every ill-formed UTF-8 sequence (each maximal invalid subpart)
// replaced by U+FFFD, so that it can always be framed as JSON.
std::string toValidUtf8(std::string_view text);
