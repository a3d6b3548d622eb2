// The small fixed records that commands answer with: the page record of every page list
// (`PageMetaView`), the update state, a search hit, the sync server's summary, a device, and the
// accounts whose keyring stayed locked.
//
// Every writer emits all of its keys, in its fixed order, an absent value as null: the page
// reads these records by position as much as by name. None of them fails.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/json.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/search.hpp"
#include "engine/update/update_state.hpp"
#include "engine/sync/account_devices.hpp"

namespace vell {

// ---- PageMetaView ---------------------------------------------------------------------------

// The 18 keys "id", "spaceId", "parentKind", "parentId", "title", "icon", "iconAtt", "sortKey",
// "createdAt", "updatedAt", "updatedBy", "trashedAt", "isDb", "snippet", "reminderAt",
// "reminderDone", "hasOpenTask", "thumbAtt". An object, so that lists of tree items can append
// keys of their own after the last one.
JsonObject page_meta_to_json(const PageSummary& page);
// The same, taking the summary's texts instead of copying them.
JsonObject page_meta_to_json(PageSummary&& page);
// One object per summary, in order.
JsonValue page_metas_to_json(std::span<const PageSummary> pages);
// The JSON text of `page_meta_to_json`, written straight into `out` without its closing brace,
// so that a caller may append members of its own before closing it. Lists of thousands of pages
// are written this way: building their records as values first cost far more than the text.
void page_meta_text_open(std::string& out, const PageSummary& page);
// The same text from the index's row, read in place.
void page_meta_text_open(std::string& out, const PageSummaryRef& page);
// The text of `page_metas_to_json`.
std::string page_metas_text(std::span<const PageSummary> pages);

// {"page": PageMetaView, "snippet", "path"}.
JsonObject search_hit_to_json(const SearchHit& hit);

// ---- Update state ---------------------------------------------------------------------------
// `UpdateState` and `update_state_to_json` belong to the updater (engine/update/update_state.hpp).

// ---- Sync server and devices ----------------------------------------------------------------

struct ServerInfoView {
  std::optional<std::string> public_url;
  std::string registration;
  bool teams = false;
  bool usernames = false;
  std::string server_version;
};
// {"publicUrl", "registration", "teams", "usernames", "serverVersion"}.
JsonObject server_info_to_json(const ServerInfoView& info);

// `DeviceView` is the engine's (engine/sync/account_devices.hpp).
// {"id", "name", "platform", "createdAt", "lastSeenAt", "current"}.
JsonObject device_to_json(const DeviceView& device);

// ---- Locked accounts ------------------------------------------------------------------------

// [{"id", "kind"}, ...] in ascending order of account id; the map as `AppState` keeps it,
// copied by the caller under its lock.
JsonValue locked_accounts_json(const std::map<std::string, std::string>& states);

}  // namespace vell
