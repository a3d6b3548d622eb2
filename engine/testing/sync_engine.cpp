/*
 * Puts a sync handle together by hand: the harness writes the device's folder, the repository in
 * it is opened, and one SyncContext gathers repository, key ring, credentials, transport and clock
 * before the handle takes it over.
 */
#include "engine/testing/sync_engine.hpp"

#include <gtest/gtest.h>

#include "engine/repo/account_repo.hpp"
#include "engine/store/keyring.hpp"

namespace vell::testing {

std::shared_ptr<SyncHandle> harness_engine(SyncHarness& harness, const HarnessDevice& device,
                                           const HarnessSpace& personal,
                                           const std::filesystem::path& data_dir) {
  std::filesystem::path folder = SyncHarness::write_data_folder(device, data_dir);
  SecretServiceOptions off;
  // Every other name reads as unset, whatever the process's own environment holds.
  off.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "VELLNOTE_KEYRING") return "off";
    return std::nullopt;
  };
  SecretServiceBackend backend(off);
  auto opened = open_account_repo_with(folder, "Personal", backend);
  EXPECT_TRUE(opened.has_value()) << opened.error().text();
  auto ctx = std::make_shared<SyncContext>();
  ctx->repo = opened->repo;
  auto ring = KeyRing::open(ctx->repo, device.credentials);
  EXPECT_TRUE(ring) << ring.error();
  ctx->keys = *ring;
  ctx->account = std::make_shared<Guarded<AccountCredentials>>(device.credentials);
  ctx->transport = harness.transport();
  ctx->clock = steady_clock_source();
  auto h = sync_handle_new(std::move(ctx), false);
  // `ctx` was moved into the handle, so the ring is reached through `h->ctx` from here on.
  h->ctx->keys->store_space_key(personal.current());
  return h;
}

}  // namespace vell::testing
