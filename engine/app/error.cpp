#include "engine/app/error.hpp"

namespace vell {

std::string ErrorChain::long_text() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

ErrorChain error_chain_from(const DbError& e) {
  ErrorChain chain(e.message);
  if (!e.context.empty()) return std::move(chain).context(e.context);
  return chain;
}

}  // namespace vell
