// Exceptions of the kit.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "FB/variant.h"

namespace FB {

class script_error : public std::runtime_error {
 public:
  explicit script_error(const std::string& what) : std::runtime_error(what) {}
  // With the place it was raised from, kept apart from what().
  script_error(const std::string& what, std::string file, std::string function)
      : std::runtime_error(what), m_file(std::move(file)), m_function(std::move(function)) {}
  const std::string& file() const { return m_file; }
  const std::string& function() const { return m_function; }

 private:
  std::string m_file, m_function;
};

// Arguments a member cannot take (count or conversion).
class invalid_arguments : public script_error {
 public:
  explicit invalid_arguments(const std::string& what) : script_error(what) {}
};

// A member that does not exist or refuses the access.
class invalid_member : public script_error {
 public:
  explicit invalid_member(const std::string& name) : script_error("Invalid member: " + name) {}
};

// The map a failed command is reported with: "error" the caller's text or
// "Command threw an exception", "message" the exception's text.
VariantMap ep_to_vm(std::exception_ptr ep, const std::string& text = "");

}  // namespace FB
