#include "engine/sync/cached_me.hpp"

#include "engine/store/kv.hpp"

namespace vell {

std::optional<Mine> cached_me(Repo& repo) {
  std::optional<std::string> text = sync2_kv_get(repo.conn, "h2.me");
  if (!text) return std::nullopt;
  auto mine = from_json_text<Mine>(*text);
  if (!mine) return std::nullopt;
  return std::move(*mine);
}

}  // namespace vell
