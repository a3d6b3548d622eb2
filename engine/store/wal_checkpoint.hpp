// WAL checkpoints off the commit path of one writing connection (`WalCheckpointer`).
//
// SQLite's automatic checkpoint runs inside the commit that fills the log to its threshold:
// that one edit copies the whole log back into the database file and waits for two fsyncs.
// Here the writer's automatic checkpoint is off; after each commit the writer's WAL hook only
// tells a background thread how long the log is, and that thread copies it back with passive
// checkpoints over its own connection, which never block the writer or its readers.
//
// A passive checkpoint cannot reset the log while commits keep coming, so the log is bounded:
// once it passes `limit_pages`, the next commit past the limit waits (in the hook, after its
// own commit is done) for one whole pass, and the writer's next transaction starts the log
// again from its beginning, cutting the file back to the limit. A passing reader that holds
// old frames is waited for again only after the log grew by half the limit. Destroying the
// checkpointer stops the thread and truncates the log on the writer.
//
// REQUIRES: the writer outlives the checkpointer and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/store/sqlite.hpp"

namespace vell {

struct WalCheckpointOptions {
  // A background pass starts once the log holds this many frames (SQLite's own threshold).
  int64_t checkpoint_pages = 1000;
  // Past this many frames a commit waits for a whole pass; also the size, in pages, the log
  // file is cut back to when it starts again.
  int64_t limit_pages = 8192;
};

struct WalCheckpointStats {
  // Background passes done, and the commits that waited for one.
  uint64_t passes = 0;
  uint64_t waits = 0;
};

class WalCheckpointer {
 public:
  // Turns the writer's automatic checkpoint off and starts the thread with its own connection.
  // None, and the writer keeps SQLite's automatic checkpoint, when the writer is not a WAL
  // database in a file or the second connection cannot be opened.
  static std::unique_ptr<WalCheckpointer> start(Db& writer, WalCheckpointOptions options = {});

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  WalCheckpointStats stats() const;

  struct Shared;

 private:
  WalCheckpointer() = default;
  std::unique_ptr<Shared> shared_;
};

}  // namespace vell
