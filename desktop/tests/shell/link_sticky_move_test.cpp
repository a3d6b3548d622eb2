// A sticky note moved out of the sticky root, on a real repository: the dock must hear that its
// note is gone, though the moved page no longer lies under the root.
#include <gtest/gtest.h>

#include "desktop/shell/link.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/threads/ws_events.hpp"
#include "engine/repo/move.hpp"
#include "engine/sticky/sticky.hpp"

namespace vell::testing {
namespace {

class LinkStickyMove : public AppFixture {};

TEST_F(LinkStickyMove, AMoveOutOfTheRootCountsAsAStickyChange) {
  const std::string account = add_account();
  auto session = open(account);
  ASSERT_TRUE(session);
  auto repo = session->repository->lock();
  auto kept = sticky_put(*repo, "Sticky notes", "note-0001", "stays", std::nullopt, std::nullopt);
  auto moved = sticky_put(*repo, "Sticky notes", "note-0002", "leaves", std::nullopt, std::nullopt);
  ASSERT_TRUE(kept && moved);
  const std::optional<std::string> root = find_sticky_root(*repo);
  ASSERT_TRUE(root);
  repo_take_changes(*repo);

  ASSERT_TRUE(repo_move_page(*repo, moved->page_id,
                             ParentRef{ParentKind::Space, repo->personal_space}, std::nullopt));
  WorkspaceChanges changes = fold_repo_changes(account, repo_take_changes(*repo));
  // The move names the moved page alone, which is no longer under the root: by its ids the
  // batch would not count, and only its tree change tells the dock to list its notes again.
  EXPECT_TRUE(changes.tree);
  EXPECT_EQ(changes.pages, std::vector<std::string>{moved->page_id});
  EXPECT_FALSE(page_is_or_under(*repo, *root, moved->page_id));
  EXPECT_TRUE(sticky_notes_changed(changes, *repo, *root, link_sticky_services()));
  EXPECT_EQ(sticky_list(*repo, *root).notes.size(), 1u) << "the dock's next listing lacks it";
}

}  // namespace
}  // namespace vell::testing
