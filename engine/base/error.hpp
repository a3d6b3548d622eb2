// A general error with the causes behind it. A command shows only the outermost message
// (`short_text`); a log line that must show why writes the whole chain (`long_text`).
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vell {

class ErrorChain {
 public:
  explicit ErrorChain(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps the error in an outer message that says what was being done.
  ErrorChain context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message only.
  const std::string& short_text() const { return chain_.front(); }
  // The outermost message followed by each cause, separated by ": ".
  std::string long_text() const;
  // Outermost first; never empty.
  std::span<const std::string> chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

}  // namespace vell
