// The answers last sent to calls that asked to hear only of a change: a list that the page asks
// for again and again (a sidebar refresh reloads every open child list) mostly comes back as it
// was, and its text then need not travel between the processes again. Each answer is kept under
// a tag of its own; a call that names the tag of the answer it holds is told "unchanged" when
// the new answer is the same text. Bounded: a tag that is no longer kept just gets the whole
// answer again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vell {

// A call names the answer it holds by the tag it came with: "?since=<tag>" (empty for none) on
// the command's address. The response carries either `kSameAnswerHeader` with that tag and no
// body, when the new answer is the same text, or the answer with `kAnswerTagHeader`, its new
// tag. Rejections come as always.
inline constexpr const char* kSameAnswerHeader = "X-Vell-Same";
inline constexpr const char* kAnswerTagHeader = "X-Vell-Tag";

class AnswerMemo {
 public:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  // Whether `json` is the text kept under `since` (then `tag` is `since`). Otherwise the text
  // under `since` is dropped (its holder gets a new one now) and `json` is kept under a new tag,
  // written to `tag`; a text too large to keep gets the empty tag.
  bool unchanged(std::string_view since, const std::string& json, std::string& tag);
  // The same, keeping `json` itself rather than a copy of it (a large answer that is on its way
  // into the page at the same time).
  bool unchanged(std::string_view since, std::shared_ptr<const std::string> json,
                 std::string& tag);

  size_t entries() const { return kept_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  bool decide(std::string_view since, const std::string& json, std::string& tag,
              const std::function<std::shared_ptr<const std::string>()>& keep);

  std::map<uint64_t, std::shared_ptr<const std::string>> kept_;  // by tag, oldest first
  size_t bytes_ = 0;
  uint64_t next_ = 0;
};

}  // namespace vell
