/*
 * Joins the messages outermost first, as in "save failed: disk full".
 */
#include "engine/base/error.hpp"

namespace vell {

std::string ErrorChain::long_text() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace vell
