// The updater: the one holder through which the application checks the update feed,
// downloads the package that fits this machine and reports both as an `UpdateState`.
//
// Its fixed facts (data folder, feed URL, running version, install kind) never change after it
// is built; the state and the last verified release each sit behind a lock held only for a
// copy or a replacement, never across a request, and never both at once. Every change of the
// state runs the notifier after the state lock is released. Requests go through the libcurl
// layer with the public roots (and, in tests, the test anchor).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/base/clock.hpp"
#include "engine/base/env.hpp"
#include "engine/base/guarded.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/update/feed.hpp"
#include "engine/update/update_state.hpp"

namespace vell {

inline constexpr std::string_view kUpdateProduct = "VellNote";

// What tests replace; the defaults are the program's.
struct UpdaterDeps {
  UpdateKeyTable keys = builtin_update_keys();
  MsClock wall_clock;            // empty: now_ms
  std::shared_ptr<Clock> clock;  // the progress clock; empty: the steady clock
  std::chrono::milliseconds feed_timeout{20'000};
  std::chrono::milliseconds package_timeout{1'800'000};
  std::chrono::milliseconds progress_every{300};
};

struct Updater {
  std::filesystem::path base_folder;  // packages go to its folder "updates"
  std::string feed_url;
  std::string running_version;
  std::optional<std::string> package_key;  // "appimage", "deb", "rpm", "flatpak", or none
  std::function<void()> notifier;          // run after every state change; may be empty
  Guarded<UpdateState> state;              // starts idle
  Guarded<std::optional<UpdateRelease>> last_release;
  // The page's install that runs now: a second one joins it instead of downloading the same
  // file again underneath it.
  Guarded<std::shared_future<std::expected<void, std::string>>> install;
  UpdaterDeps deps;
};

// An updater whose feed is VELLNOTE_UPDATE_FEED when that passes the URL rule, else the
// built-in feed.
std::shared_ptr<Updater> new_updater(std::filesystem::path base_folder, std::string version,
                                     std::optional<std::string> package_key,
                                     std::function<void()> notifier, const EnvLookup& env,
                                     UpdaterDeps deps = {});

// Replaces the state under its lock, releases the lock, then runs the notifier.
void publish_update_state(Updater& updater, UpdateState state);
UpdateState read_update_state(const Updater& updater);

// The text up to the first "-", split at ".": each piece a decimal number with an optional
// leading "+", anything else (or one past 64 bits) 0. "2.0.0-beta.1" -> 2, 0, 0; "v2.1" -> 0, 1.
std::vector<uint64_t> version_numbers(std::string_view version);
// Position by position, a missing one counting as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
// The notes for the language exactly, then its normal form ("es" -> "es-ES", "_" -> "-"),
// then "en"; empty without a hit.
std::string notes_for_language(const std::map<std::string, std::string>& notes,
                               std::string_view language);
// "404 Not Found": the status and its standard reason phrase, "<unknown status code>" without
// one.
std::string http_status_text(long status);

// Publishes `checking`, fetches and verifies the feed, keeps the release (also when up to
// date), publishes and gives `upToDate`, `available` or `failed`.
boost::asio::awaitable<UpdateState> check_update_feed(std::shared_ptr<Updater> updater,
                                                      std::string language);

// Why the stored release may not be installed now, or empty: its version must be newer than
// the running one, and the state must offer that very release (available, or a download of it
// under way, failed or finished).
std::string install_refusal(const Updater& updater, const UpdateRelease& release);

// Downloads the last release's package for this machine into "updates", refusing it unless
// its size and SHA-256 are the signed ones; publishes `downloading` at most once per
// progress period and `ready` at the end. The path of the verified file, or the error text
// (nothing is published then, and nothing is left in "updates").
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_update(
    std::shared_ptr<Updater> updater);

// What the automatic check reads anew before each pass.
struct AutoUpdateSettings {
  bool enabled = true;
  std::string language = "en";
};
// Waits `first`, then while the process lives: a check when the settings allow it, and a
// wait of `every` from the end of that pass. Never ends by itself.
boost::asio::awaitable<void> auto_update_check(
    std::shared_ptr<Updater> updater, std::function<AutoUpdateSettings()> settings,
    std::shared_ptr<Clock> clock, std::chrono::seconds first = std::chrono::seconds(60),
    std::chrono::seconds every = std::chrono::seconds(86'400));

}  // namespace vell
