/*
 * Checks that a panic passes its message to the installed hook before the process dies, and that
 * installing a hook returns the one it replaces.
 */
#include "crdt/panic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

TEST(PanicDeathTest, RunsHookThenAborts) {
  EXPECT_DEATH(
      {
        set_panic_hook([](std::string_view msg, const std::source_location&) {
          // A string_view need not end in NUL, so the length is passed.
          std::fprintf(stderr, "hook saw [%.*s]\n", static_cast<int>(msg.size()), msg.data());
        });
        VELL_PANIC("intervalo no válido: 0..0");
      },
      "hook saw \\[intervalo no válido: 0..0\\]");
}

TEST(PanicTest, SetHookReturnsPrevious) {
  int first = 0;
  set_panic_hook([&](std::string_view, const std::source_location&) { ++first; });
  // Also uninstalls the hook before first, which it captures by reference, goes out of scope.
  PanicHook previous = set_panic_hook(nullptr);
  ASSERT_TRUE(previous);
  previous("x", std::source_location::current());
  EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace vell
