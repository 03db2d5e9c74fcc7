// The plug-in's name, description and MIME list as the kit asks for them.
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "FB/BrowserHost.h"

namespace {
const char* const kPluginName = "Velkor Plugin";
const char* const kMimeList = "application/x-velkor-plugin::Velkor Plugin;";

// Splits at `sep`, keeping empty pieces.
std::vector<std::string> split(const std::string& s, char sep) {
  // Example: splitting "a::b" at ':' gives "a", "" and "b". A trailing separator adds a final
  // empty piece, and an empty input gives one empty piece.
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}
}  // namespace

std::string FB::getPluginName(const std::string&) {
  return kPluginName;
}

std::string FB::getPluginDescription(const std::string& mimetype) {
  // The map is filled once, on the first call, under the mutex; every later call only looks it up.
  static std::mutex mu;
  static std::map<std::string, std::string> descriptions;
  static bool parsed = false;
  try {
    std::lock_guard<std::mutex> g(mu);
    if (!parsed) {
      for (const auto& entry : split(kMimeList, ';')) {
        auto fields = split(entry, ':');
        // An entry's third field is its description. Pieces with fewer than three fields are
        // skipped, such as the empty piece after the list's trailing ';'. A repeated type keeps
        // the last description.
        if (fields.size() > 2) descriptions[fields[0]] = fields[2];
      }
      parsed = true;
    }
    // operator[] returns an empty string for a type not in the list, and inserts that empty entry.
    return descriptions[mimetype];
  } catch (...) {
    return "Unknown Description";
  }
}

bool FB::pluginGuiEnabled() {
  return false;
}
