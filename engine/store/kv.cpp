#include "engine/store/kv.hpp"

#include "crdt/panic.hpp"

namespace vell {
namespace {

// U+FFFF in UTF-8: the exclusive upper bound of a prefix range.
constexpr std::string_view kScanBound = "\xEF\xBF\xBF";

std::string sync2_key(std::string_view key) {
  std::string out;
  out.reserve(kSync2Prefix.size() + key.size());
  out += kSync2Prefix;
  out += key;
  return out;
}

}  // namespace

std::optional<std::string> kv_get(Db& db, std::string_view key) {
  DbResult<Stmt> stmt = db.cached("SELECT value FROM kv WHERE key = ?1");
  if (!stmt || !stmt->bind_text(1, key)) return std::nullopt;
  DbResult<Step> step = stmt->step();
  if (!step || *step != Step::Row) return std::nullopt;
  std::optional<std::string_view> value = stmt->column_text_strict(0);
  if (!value) return std::nullopt;
  return std::string(*value);
}

void kv_set(Db& db, std::string_view key, std::optional<std::string_view> value) {
  if (value) {
    (void)db.run("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)", key, *value);
  } else {
    (void)db.run("DELETE FROM kv WHERE key = ?1", key);
  }
}

KvPairs kv_scan_prefix(Db& db, std::string_view prefix) {
  DbResult<Stmt> stmt = db.cached("SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2");
  if (!stmt) VELL_PANIC("kv: scan statement cannot be prepared");
  std::string upper;
  upper.reserve(prefix.size() + kScanBound.size());
  upper += prefix;
  upper += kScanBound;
  if (!stmt->bind_all(prefix, upper)) VELL_PANIC("kv: scan statement cannot be bound");

  KvPairs out;
  out.reserve(4);
  for (;;) {
    DbResult<Step> step = stmt->step();
    // A row that fails to step ends the list with what was read.
    if (!step || *step == Step::Done) break;
    std::optional<std::string_view> key = stmt->column_text_strict(0);
    std::optional<std::string_view> value = stmt->column_text_strict(1);
    if (!key || !value) continue;
    out.emplace_back(std::string(*key), std::string(*value));
  }
  return out;
}

std::optional<std::string> sync2_kv_get(Db& db, std::string_view key) {
  return kv_get(db, sync2_key(key));
}

void sync2_kv_set(Db& db, std::string_view key, std::optional<std::string_view> value) {
  kv_set(db, sync2_key(key), value);
}

KvPairs sync2_kv_scan(Db& db, std::string_view prefix) {
  KvPairs pairs = kv_scan_prefix(db, sync2_key(prefix));
  for (auto& [key, value] : pairs) key.erase(0, kSync2Prefix.size());
  return pairs;
}

}  // namespace vell
