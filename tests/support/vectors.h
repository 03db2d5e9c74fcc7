#pragma once
// Reader for the known-answer files in tests/data: records separated by blank lines,
// "# title" as the first comment, "name = value" fields.

#include <map>
#include <string>
#include <vector>

#include "hex.h"

namespace vqtest {

struct Record {
  std::string title;
  std::vector<std::string> comments;  // every "# ..." line, without the "# "
  std::map<std::string, std::string> fields;

  bool has(const std::string& name) const { return fields.count(name) != 0; }
  // Throws std::out_of_range when the field is missing.
  const std::string& str(const std::string& name) const { return fields.at(name); }
  Bytes bytes(const std::string& name) const { return unhex(str(name)); }
  long num(const std::string& name) const { return std::stol(str(name)); }
  // True when a comment line contains `text` (e.g. "MISMATCH").
  bool mentions(const std::string& text) const;
};

// Reads tests/data/<file>; throws std::runtime_error when it cannot be opened.
std::vector<Record> loadVectors(const std::string& file);

// Path of a file in tests/data.
std::string dataPath(const std::string& file);

}  // namespace vqtest
