// The shell's side of the inter-app link while the link itself is not built: the process-wide
// application cell, and the link start-up and the "--link" file reported as switched off.
#include "desktop/shell/link.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/tests/app_fixture.hpp"

namespace vell::testing {
namespace {

TEST(LinkStandIn, StartUpAndLinkFilesSayTheLinkIsOff) {
  LogCapture logs;
  RuntimeOptions options;
  options.thread_name = "vell-test-link";
  options.workers = 1;
  auto runtime = Runtime::build(std::move(options));
  ASSERT_TRUE(runtime) << runtime.error();
  link_startup(AppHandle(), runtime->get());
  // The service task runs on the runtime and reports itself.
  const auto limit = std::chrono::steady_clock::now() + kHangGuard;
  while (logs.containing("link: sin servicio de enlace").empty() &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  (*runtime)->shutdown();
  serve_link_file(AppHandle(), "/tmp/no-es-de-paso.json");
  EXPECT_EQ(logs.containing("link: sin manifiesto (disabled)").size(), 1u);
  EXPECT_EQ(logs.containing("link: sin servicio de enlace (disabled)").size(), 1u);
  EXPECT_EQ(logs.containing("link: --link rechazado (disabled)").size(), 1u);
  EXPECT_FALSE(link_service_running());
  EXPECT_FALSE(link_sticky_services().find_sticky_root) << "no sticky-note root is ever found";
}

}  // namespace
}  // namespace vell::testing
