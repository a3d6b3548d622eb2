// The sync handle of a harness device as the app opens it: its data folder written, the
// workspace opened with the keyring off, its key ring and credentials, on the given transport.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/repo/account_repo.hpp"
#include "engine/store/keyring.hpp"
#include "engine/sync/engine.hpp"
#include "engine/testing/sync_harness.hpp"

namespace vell::testing {

// The account folder opened as the app opens it with VELLNOTE_KEYRING=off.
inline std::expected<AccountRepo, AccountRepoError> open_harness_folder(
    const std::filesystem::path& folder) {
  SecretServiceOptions off;
  off.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "VELLNOTE_KEYRING") return "off";
    return std::nullopt;
  };
  SecretServiceBackend backend(off);
  return open_account_repo_with(folder, "Personal", backend);
}

inline std::shared_ptr<SyncHandle> harness_engine(const HarnessDevice& device,
                                                  const std::filesystem::path& data_dir,
                                                  TransportPtr transport) {
  auto opened = open_harness_folder(SyncHarness::write_data_folder(device, data_dir));
  EXPECT_TRUE(opened.has_value()) << opened.error().text();
  if (!opened) return nullptr;
  auto ctx = std::make_shared<SyncContext>();
  ctx->repo = opened->repo;
  auto ring = KeyRing::open(ctx->repo, device.credentials);
  EXPECT_TRUE(ring) << ring.error();
  if (!ring) return nullptr;
  ctx->keys = *ring;
  ctx->account = std::make_shared<Guarded<AccountCredentials>>(device.credentials);
  ctx->transport = std::move(transport);
  ctx->clock = steady_clock_source();
  return sync_handle_new(std::move(ctx), false);
}

}  // namespace vell::testing
