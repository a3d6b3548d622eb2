// The key-value table `kv` of the workspace database: small named texts of one account.
// An absent key and a deleted one are the same. Keys compare as bytes.
//
// REQUIRES: the caller holds the account's repository lock (the connection is not shared).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/store/sqlite.hpp"

namespace vell {

// Prefix of the sync engine's keys, joined to its own key without a separator.
inline constexpr std::string_view kSync2Prefix = "sync2.";

using KvPairs = std::vector<std::pair<std::string, std::string>>;

// The value, or none for a missing key, a value that is not text and any database error.
std::optional<std::string> kv_get(Db& db, std::string_view key);
// Stores the value, or deletes the key when there is none. Database errors are dropped.
void kv_set(Db& db, std::string_view key, std::optional<std::string_view> value);
// Every pair whose key lies in [prefix, prefix + U+FFFF), in ascending key order. Keys whose
// text after the prefix starts with a character above U+FFFF lie past that bound. Rows that
// are not two texts are skipped; a statement that cannot run is a panic.
KvPairs kv_scan_prefix(Db& db, std::string_view prefix);

// The same under "sync2."; scanned keys come back without it.
std::optional<std::string> sync2_kv_get(Db& db, std::string_view key);
void sync2_kv_set(Db& db, std::string_view key, std::optional<std::string_view> value);
KvPairs sync2_kv_scan(Db& db, std::string_view prefix);

}  // namespace vell
