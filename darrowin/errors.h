#pragma once
// Error types of the library. Callers tell a rejected value (ValueError) apart
// from every other failure by its type.
#include <stdexcept>
#include <string>

namespace darrowin {

// A value was rejected; the message names the value and the rule it broke.
class ValueError : public std::invalid_argument {
 public:
  explicit ValueError(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace darrowin
