#include "engine/store/wal_checkpoint.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "engine/base/log.hpp"

namespace vell {

namespace {

constexpr std::string_view kLogTarget = "vellnote::engine::store::wal_checkpoint";

// The first column of the statement's first row; none when it does not run or yields no row.
std::optional<std::string> first_text(Db& db, const char* sql) {
  DbResult<Stmt> stmt = db.prepare(sql);
  if (!stmt) return std::nullopt;
  DbResult<Step> step = stmt->step();
  if (!step || *step != Step::Row) return std::nullopt;
  return std::string(stmt->column_text(0));
}

}  // namespace

struct WalCheckpointer::Shared {
  WalCheckpointOptions options;
  sqlite3* writer = nullptr;
  // Used only by the thread.
  Db own;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable passed;
  // Commits that asked for a pass, passes begun and passes ended.
  uint64_t asked = 0;
  uint64_t begun = 0;
  uint64_t ended = 0;
  uint64_t waits = 0;
  // The last commit's log was past the limit; the next wait is due beyond `wait_floor` frames.
  bool over_limit = false;
  int64_t wait_floor = 0;
  bool stopping = false;
  bool warned = false;
  int busy_in_a_row = 0;
  static constexpr int kBusyPassesToWarn = 8;
  std::thread thread;

  // On the writer's thread, after each commit, with no transaction open.
  void committed(int64_t frames) {
    std::unique_lock lock(mu);
    if (frames < options.checkpoint_pages) {
      over_limit = false;
      return;
    }
    ++asked;
    wake.notify_one();
    if (frames < options.limit_pages) {
      over_limit = false;
      return;
    }
    // The first commit past the limit gives the thread its chance to catch up; only a log
    // that still grew waits.
    if (!over_limit) {
      over_limit = true;
      wait_floor = frames;
      return;
    }
    if (frames <= wait_floor) return;
    // A pass that begins now sees every frame: nothing is written while this commit waits.
    const uint64_t need = begun + 1;
    ++waits;
    passed.wait(lock, [&] { return ended >= need || stopping; });
    wait_floor = frames + options.limit_pages / 2;
  }

  void run() {
    // Linux keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), "vell-wal");
    std::unique_lock lock(mu);
    uint64_t seen = 0;
    for (;;) {
      wake.wait(lock, [&] { return stopping || asked != seen; });
      if (stopping) return;
      seen = asked;
      const uint64_t pass = ++begun;
      lock.unlock();
      const int rc = sqlite3_wal_checkpoint_v2(own.handle(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                               nullptr, nullptr);
      lock.lock();
      ended = pass;
      passed.notify_all();
      // A pass that meets a commit writing the log's header gets SQLITE_BUSY and the next commit
      // asks again; only a pass that keeps failing is worth a line in the log.
      busy_in_a_row = rc == SQLITE_BUSY ? busy_in_a_row + 1 : 0;
      const bool failing = rc != SQLITE_OK && (rc != SQLITE_BUSY || busy_in_a_row >= kBusyPassesToWarn);
      if (failing && !warned) {
        warned = true;
        log_warn(kLogTarget, "checkpoint del registro WAL: {}", sqlite3_errstr(rc));
      }
    }
  }
};

namespace {

int on_wal_commit(void* arg, sqlite3*, const char*, int frames) {
  static_cast<WalCheckpointer::Shared*>(arg)->committed(frames);
  return SQLITE_OK;
}

}  // namespace

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(Db& writer, WalCheckpointOptions options) {
  if (!writer.is_open()) return nullptr;
  sqlite3* handle = writer.handle();
  const char* file = sqlite3_db_filename(handle, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  if (first_text(writer, "PRAGMA journal_mode") != "wal") return nullptr;
  const std::optional<std::string> page_size = first_text(writer, "PRAGMA page_size");
  if (!page_size) return nullptr;
  const int64_t page_bytes = std::max<int64_t>(1, std::strtoll(page_size->c_str(), nullptr, 10));
  // A limit no file reaches is no limit, which SQLite writes -1.
  const int64_t limit_bytes =
      options.limit_pages > INT64_MAX / page_bytes ? -1 : options.limit_pages * page_bytes;

  DbResult<Db> own = Db::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!own) return nullptr;
  // A first read opens the log and its index on the new connection.
  if (!first_text(*own, "SELECT COUNT(*) FROM sqlite_master")) return nullptr;

  // When the log starts again after a large transaction its file is cut back to the limit.
  (void)writer.exec("PRAGMA journal_size_limit = " + std::to_string(limit_bytes));

  auto shared = std::make_unique<Shared>();
  shared->options = options;
  shared->writer = handle;
  shared->own = std::move(*own);
  try {
    shared->thread = std::thread([s = shared.get()] { s->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  // The hook replaces SQLite's automatic checkpoint on this connection.
  sqlite3_wal_hook(handle, on_wal_commit, shared.get());
  std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer());
  checkpointer->shared_ = std::move(shared);
  return checkpointer;
}

WalCheckpointer::~WalCheckpointer() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  shared_->passed.notify_all();
  shared_->thread.join();
  shared_->own.close();
  // Back to SQLite's own checkpoint (this also drops the hook), then leave no log behind.
  sqlite3_wal_autocheckpoint(shared_->writer, 1000);
  (void)sqlite3_wal_checkpoint_v2(shared_->writer, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr);
}

WalCheckpointStats WalCheckpointer::stats() const {
  std::lock_guard lock(shared_->mu);
  return WalCheckpointStats{shared_->ended, shared_->waits};
}

}  // namespace vell
