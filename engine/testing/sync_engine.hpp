// An account's sync engine in the test's process, on the data folder that account creation
// leaves for one harness device: what a device that just signed in would run.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/sync/engine.hpp"
#include "engine/testing/sync_harness.hpp"

namespace vell::testing {

// The engine of `device`, its folder made under `data_dir`, its transport the harness's, the
// personal space's key in its ring. The desktop keyring is off.
std::shared_ptr<SyncHandle> harness_engine(SyncHarness& harness, const HarnessDevice& device,
                                           const HarnessSpace& personal,
                                           const std::filesystem::path& data_dir);

}  // namespace vell::testing
