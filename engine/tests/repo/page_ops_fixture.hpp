// The repository fixture with the reads that tests of page operations share: stored registers,
// outbox rows, id lists of summaries.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/path.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {

class PageOpsTest : public RepoTest {
 protected:
  // The compact JSON of the register as committed (or in the open editor): "absent" when the
  // document has no such register, "null" for a removed entry.
  std::string reg(std::string_view doc_id, const ContainerPath& path) {
    auto read = [&](const DocState& state) -> std::string {
      auto it = state.registers.find(path);
      return it == state.registers.end() ? "absent" : json_to_vec(it->second.value);
    };
    if (auto open = repo().open_pages.find(doc_id); open != repo().open_pages.end()) {
      return read(open->second.editor.doc);
    }
    auto checked = repo_checkout_doc(repo(), doc_id);
    EXPECT_TRUE(checked) << checked.error();
    if (!checked || !*checked) return "no doc";
    std::string out = read(**checked);
    repo_checkin_doc(repo(), doc_id, std::move(**checked));
    return out;
  }

  int64_t outbox() { return count("SELECT COUNT(*) FROM outbox"); }

  // The number of operations of the newest outbox row.
  size_t last_ops() {
    auto data = text("SELECT CAST(data AS TEXT) FROM outbox ORDER BY rowid DESC LIMIT 1");
    if (!data) return 0;
    auto change = json_from_slice(*data);
    EXPECT_TRUE(change);
    if (!change || !change->get("ops") || !change->get("ops")->as_array()) return 0;
    return change->get("ops")->as_array()->size();
  }

  void set_meta(std::string_view id, std::string_view key, std::optional<JsonValue> value) {
    auto done = repo_set_meta(repo(), id, key, std::move(value));
    ASSERT_TRUE(done) << done.error();
  }
  void mark_trashed(std::string_view id, int64_t at) { set_meta(id, "trashed", JsonValue(at)); }

  void set_registers(const DocTarget& target,
                     std::vector<std::pair<ContainerPath, std::optional<JsonValue>>> regs) {
    auto done = repo_edit_doc(repo(), target, [&](PageEditor& editor) {
      for (auto& [path, value] : regs) editor_set(editor, path, std::move(value));
    });
    ASSERT_TRUE(done) << done.error();
  }

  ParentRef root() const { return ParentRef{ParentKind::Space, repo_->personal_space}; }
  static ParentRef under(std::string_view page) {
    return ParentRef{ParentKind::Page, std::string(page)};
  }

  template <class T>
  static std::vector<std::string> ids_of(const std::vector<T>& items) {
    std::vector<std::string> out;
    for (const T& item : items) out.push_back(item.id);
    return out;
  }
};

inline JsonValue json(std::string_view text) {
  auto value = json_from_slice(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : JsonValue();
}

}  // namespace vell::testing
