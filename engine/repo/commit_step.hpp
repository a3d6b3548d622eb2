// The savepoints of one document commit, and the batches that do without them.
//
// A commit writes its state and outbox rows in one savepoint and its projections in others, so
// a failing step leaves the earlier ones whole. A batch whose whole transaction is undone on any
// failure (the pages of an import) needs none of them: each savepoint copies every page it
// changes aside and makes the full-text index write its pending terms, which a batch of many
// pages would pay once per page.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <optional>
#include <string_view>

#include "engine/store/sqlite.hpp"

namespace vell {

struct Repo;

// A savepoint around one step of a commit, used as `Savepoint`; none inside a whole batch of
// the repository on this thread (`WholeBatchScope`) while a transaction is open.
class CommitStep {
 public:
  static DbResult<CommitStep> begin(Repo& repo, std::string_view name);
  // Ends the savepoint; on failure it stays, so dropping the step rolls it back.
  DbResult<void> commit();

 private:
  explicit CommitStep(std::optional<Savepoint> savepoint) : savepoint_(std::move(savepoint)) {}
  std::optional<Savepoint> savepoint_;
};

// Marks the repository's commits on this thread, for its lifetime, as parts of a batch whose
// caller rolls the whole transaction back when anything fails. Scopes nest.
class WholeBatchScope {
 public:
  explicit WholeBatchScope(const Repo& repo);
  WholeBatchScope(const WholeBatchScope&) = delete;
  WholeBatchScope& operator=(const WholeBatchScope&) = delete;
  ~WholeBatchScope();

 private:
  const Repo* before_;
};

bool repo_in_whole_batch(const Repo& repo);

}  // namespace vell
