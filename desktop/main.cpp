#include <cstdio>
#include <string_view>

#include "desktop/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-V" || arg == "--version") {
      std::puts(vell::version_line().c_str());
      return 0;
    }
  }
  // The window arrives with the application shell; until then the program only serves
  // its console flags.
  std::fprintf(stderr, "%s\n", vell::version_line().c_str());
  return 0;
}
