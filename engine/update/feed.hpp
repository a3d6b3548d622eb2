// The update feed: where it is, its signed envelope and the release it gives once verified,
// and which download addresses are acceptable. Nothing of the feed is used before its
// signature verified with a key built into the program; the download addresses lie outside the
// signature, so a package is trusted only through the signed size and SHA-256.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crdt/json.hpp"
#include "engine/base/env.hpp"

namespace vell {

inline constexpr size_t kUpdateFeedMaxBytes = 262'144;
inline constexpr std::string_view kUpdateAppId = "com.tessaridge.note";
inline constexpr std::string_view kUpdateFeedPath = "/note/updates/v3/stable.json";

struct UpdateDownload {
  std::string sha256;  // hex, either case
  uint64_t size = 0;
  friend bool operator==(const UpdateDownload&, const UpdateDownload&) = default;
};

struct UpdateRelease {
  std::string version;
  std::optional<std::string> released;
  std::optional<std::string> page;
  std::map<std::string, std::string> notes;
  std::map<std::string, UpdateDownload> downloads;
  std::map<std::string, std::string> urls;
};

// One entry of the payload's `downloads` object, from its members in document order:
// "sha256" a string and "size" a non-negative integer, both required, each once (`repeated`
// lists the keys the text gave twice, which the JSON reader folds into one); other members are
// skipped. The error is the JSON reader's kind of message.
std::expected<UpdateDownload, std::string> read_update_download(
    const JsonObject& members, std::span<const std::string> repeated = {});

// Key identifier → Ed25519 public key as 44 characters of standard base64.
using UpdateKeyTable = std::map<std::string, std::string, std::less<>>;
// The build's table: {"n1": the key set at build time}.
const UpdateKeyTable& builtin_update_keys();
// True in a build whose "n1" is the committed test key (whose private half is public): such a
// build installs feeds anyone can sign, and must say so wherever it shows who it is.
bool trusts_test_update_key();

// An absolute URL (parsed by libcurl's URL API) whose scheme is https, or whose host is
// exactly "localhost" or "127.0.0.1" whatever the scheme.
bool is_allowed_update_url(std::string_view text);

// VELLNOTE_UPDATE_FEED when it passes the rule, else the built-in feed on the build's host.
std::string update_feed_url(const EnvLookup& env);

// Checks the body of the feed fetched from `feed_url`; the error is the text the user sees.
std::expected<UpdateRelease, std::string> verify_update_envelope(
    std::string_view body, std::string_view feed_url,
    const UpdateKeyTable& keys = builtin_update_keys());

}  // namespace vell
