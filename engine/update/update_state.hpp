// The state of the update check and download that the page shows, with its JSON form (tagged
// by "state") and the diagnostic form the console prints when a check fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "crdt/json.hpp"

namespace vell {

struct UpdateIdle {};
struct UpdateChecking {};
struct UpdateUpToDate {
  int64_t at = 0;  // when the check ran, ms since 1970
};
struct UpdateAvailable {
  std::string version;
  std::string notes;
  std::optional<std::string> kind;  // present only when a package for this machine is offered
  std::optional<std::string> page;
  std::optional<uint64_t> size;  // bytes
};
struct UpdateDownloading {
  std::string version;
  uint64_t done = 0;
  uint64_t total = 0;
};
struct UpdateReady {
  std::string version;
  std::string path;  // the verified package
};
struct UpdateFailed {
  std::string error;
};

using UpdateState = std::variant<UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateAvailable,
                                 UpdateDownloading, UpdateReady, UpdateFailed>;

// "state" first ("idle", "checking", "upToDate", "available", "downloading", "ready",
// "failed"), then the variant's own keys in order; an absent optional is null, never left out.
JsonObject update_state_to_json(const UpdateState& state);

// `Failed { error: "x" }`, `Idle`, `Available { version: "2", ..., kind: Some("deb"), ... }`.
std::string update_state_debug(const UpdateState& state);

}  // namespace vell
