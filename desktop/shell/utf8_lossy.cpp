#include "desktop/shell/utf8_lossy.hpp"

#include <glib.h>

namespace vell {

std::string utf8_lossy(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace vell
