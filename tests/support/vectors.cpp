/*
 * Parses a known-answer file into records: lines are trimmed, a blank line closes the current
 * record, "#" lines become comments with the first as title, and "name = value" lines become
 * fields.
 */
#include "vectors.h"

#include <fstream>
#include <stdexcept>

namespace vqtest {

namespace {
std::string trim(const std::string& s) {
  // Carriage returns count as blanks, so files with CRLF endings parse the same.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}
}  // namespace

bool Record::mentions(const std::string& text) const {
  for (const auto& c : comments)
    if (c.find(text) != std::string::npos) return true;
  return false;
}

std::string dataPath(const std::string& file) { return std::string(VQ_TEST_DATA_DIR) + "/" + file; }

std::vector<Record> loadVectors(const std::string& file) {
  std::ifstream in(dataPath(file));
  if (!in) throw std::runtime_error("cannot open test data " + file);
  std::vector<Record> out;
  Record cur;
  bool open = false;
  auto flush = [&] {
    // A block of only comments has no fields and is dropped; the record is reset after the move so
    // the next one starts empty.
    if (open && !cur.fields.empty()) out.push_back(std::move(cur));
    cur = Record{};
    open = false;
  };
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty()) {
      flush();
      continue;
    }
    open = true;
    if (t[0] == '#') {
      std::string c = trim(t.substr(1));
      if (cur.title.empty() && cur.comments.empty()) cur.title = c;
      cur.comments.push_back(c);
      continue;
    }
    size_t eq = t.find('=');
    // The split is at the first '=', so "a = b=c" gives field a the value "b=c"; a repeated name
    // keeps its last value.
    if (eq == std::string::npos) continue;
    cur.fields[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  flush();
  return out;
}

}  // namespace vqtest
