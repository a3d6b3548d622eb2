#include "desktop/shell/version.hpp"

#include "engine/update/feed.hpp"

namespace vell {

std::string version_line() { return std::string("Vell Note ") + VELL_VERSION; }

std::string version_banner() {
  if (!trusts_test_update_key()) return version_line();
  return version_line() + " (test build: trusts the public test update key)";
}

std::string main_window_title() {
  return trusts_test_update_key() ? "Vell Note (test build)" : "Vell Note";
}

}  // namespace vell
