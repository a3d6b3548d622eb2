/*
 * Reshapes lists for the sync code with independent functions that work on their arguments alone.
 */
#include "engine/sync/account_lists.hpp"

#include <algorithm>

namespace vell {

std::vector<ServerEndpoint> endpoints_with_optional_pin(const std::vector<std::string>& urls,
                                                        const std::string& pin) {
  std::vector<ServerEndpoint> out;
  out.reserve(urls.size());
  for (const std::string& url : urls) {
    ServerEndpoint e;
    e.url = url;
    // One pin serves every URL; an empty one leaves the field unset instead of storing an empty
    // text.
    if (!pin.empty()) e.cert_sha256 = pin;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> key_items_lines(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [key, items] : pairs) {
    std::string line = key + ":";
    for (size_t i = 0; i < items.size(); ++i) {
      // The comma goes before each item but the first, so none trails. Items are written as they
      // are, without escaping.
      if (i) line += ',';
      line += items[i];
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<DocShareDto> grants_without_proof(const std::vector<DocShareDto>& shares) {
  std::vector<DocShareDto> out;
  out.reserve(shares.size());
  for (const DocShareDto& s : shares) {
    // The input is const, so the proof is dropped from a copy and the caller's shares keep theirs.
    DocShareDto copy = s;
    copy.proof.reset();
    out.push_back(std::move(copy));
  }
  return out;
}

void normalize_text_lists(std::map<std::string, std::vector<std::string>> lists,
                          std::vector<std::pair<std::string, std::vector<std::string>>>& out) {
  for (auto& [key, items] : lists) {
    std::sort(items.begin(), items.end());
    // std::unique removes only neighbouring repeats, hence the sort first: b,a,b becomes a,b,b and
    // then a,b.
    items.erase(std::unique(items.begin(), items.end()), items.end());
    out.emplace_back(key, std::move(items));
  }
}

}  // namespace vell
