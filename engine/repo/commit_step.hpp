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

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// The row an edit inside a whole batch has just inserted for its new document: its id, space
// and kind, the rest the table's defaults and no state. Its check-out and commit take it from
// here instead of reading it back.
struct NewDocRow {
  const Repo* repo = nullptr;
  std::string_view id;
  std::string_view space_id;
  std::string_view kind;
};

// Marks that row for the commits on this thread during its lifetime. Scopes nest.
class NewDocScope {
 public:
  NewDocScope(const Repo& repo, std::string_view id, std::string_view space_id,
              std::string_view kind);
  NewDocScope(const NewDocScope&) = delete;
  NewDocScope& operator=(const NewDocScope&) = delete;
  ~NewDocScope();

 private:
  NewDocRow row_;
  const NewDocRow* before_;
};

// The innermost mark when it is `id`'s of `repo`; none otherwise.
const NewDocRow* repo_new_doc_row(const Repo& repo, std::string_view id);

// Marks, for its lifetime, the deflated state a page's commit inside a whole batch stores for
// `id`: made on another thread from the very state the commit is given (its edit made there
// too), so the commit takes these bytes instead of deflating its state again. Scopes nest.
class DeflatedStateScope {
 public:
  DeflatedStateScope(const Repo& repo, std::string_view id, const std::vector<uint8_t>& bytes);
  DeflatedStateScope(const DeflatedStateScope&) = delete;
  DeflatedStateScope& operator=(const DeflatedStateScope&) = delete;
  ~DeflatedStateScope();

 private:
  const Repo* repo_;
  std::string_view id_;
  const std::vector<uint8_t>* bytes_;
  const DeflatedStateScope* before_;
  friend const std::vector<uint8_t>* repo_batch_deflated_state(const Repo&, std::string_view);
};

// The innermost mark's bytes when it is `id`'s of `repo`; none otherwise.
const std::vector<uint8_t>* repo_batch_deflated_state(const Repo& repo, std::string_view id);

// The version vector a page commit inside a whole batch has just written to the document's
// row (for the projection's stamp, which would read it back); none for another document or
// outside such a commit.
std::optional<std::string_view> repo_batch_doc_vv(const Repo& repo, std::string_view id);

}  // namespace vell
