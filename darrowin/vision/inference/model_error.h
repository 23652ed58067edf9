#pragma once
// The error of every model-loading step: a file, bundle member or graph that this
// runtime cannot use. The message names the member (or file) and the problem.
#include <stdexcept>
#include <string>

namespace darrowin {

class ModelError : public std::runtime_error {
 public:
  explicit ModelError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace darrowin
