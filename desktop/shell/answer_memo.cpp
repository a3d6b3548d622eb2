/*
 * Decides whether a caller that names a tag already holds the new answer, by comparing whole
 * texts. Both public overloads share one routine and differ only in how the kept string is made,
 * which happens only once it is sure to be kept.
 */
#include "desktop/shell/answer_memo.hpp"

#include <charconv>

namespace vell {

namespace {

// A tag as the memo writes it: decimal digits and nothing else.
bool read_tag(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  // Unsigned parsing takes no sign or space, and the end check refuses "12x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool AnswerMemo::unchanged(std::string_view since, const std::string& json, std::string& tag) {
  return decide(since, json, tag, [&] { return std::make_shared<const std::string>(json); });
}

bool AnswerMemo::unchanged(std::string_view since, std::shared_ptr<const std::string> json,
                           std::string& tag) {
  const std::string& text = *json;
  return decide(since, text, tag, [&] { return std::move(json); });
}

bool AnswerMemo::decide(std::string_view since, const std::string& json, std::string& tag,
                        const std::function<std::shared_ptr<const std::string>()>& keep) {
  uint64_t old = 0;
  if (read_tag(since, old)) {
    auto it = kept_.find(old);
    if (it != kept_.end()) {
      if (*it->second == json) {
        tag.assign(since);
        return true;
      }
      bytes_ -= it->second->size();
      kept_.erase(it);
    }
  }
  tag.clear();
  // Checked before the loop, which would otherwise empty the memo for a text that can never fit.
  if (json.size() > kMaxBytes) return false;
  // Tags only grow, so the map's first entry is the oldest; a hit does not renew its age.
  while (!kept_.empty() && (kept_.size() >= kMaxEntries || bytes_ + json.size() > kMaxBytes)) {
    bytes_ -= kept_.begin()->second->size();
    kept_.erase(kept_.begin());
  }
  const uint64_t id = ++next_;
  const size_t size = json.size();
  kept_.emplace(id, keep());
  bytes_ += size;
  tag = std::to_string(id);
  return false;
}

}  // namespace vell
