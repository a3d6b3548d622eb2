// A running application without a shell: a real data folder with app.json and account
// folders in a temporary directory, the shared state, a manual monotonic clock, a wall clock
// the test moves, and recorders of the events sent to the page and of the log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/editor.hpp"
#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/views.hpp"
#include "desktop/shell/sessions.hpp"
#include "desktop/tests/step_clock.hpp"
#include "engine/base/log.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::testing {

// Waits on a condition that another thread makes true; the limit only keeps a broken test from
// hanging, nothing is timed.
inline constexpr auto kHangGuard = std::chrono::seconds(20);

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vell-app-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the path is taken from `pattern` only
    // after the call.
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, since an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would both remove the same folder.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Milliseconds since the epoch, moved by the test.
struct WallClock {
  // Copies of the clock share this one counter, so moving any of them moves the time for all. It
  // is also why advance and set can be const: they change the counter, not the pointer.
  std::shared_ptr<std::atomic<int64_t>> now =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  RepoClock fn() const {
    // The pointer is captured by value, so the returned function still works after the WallClock
    // is gone.
    return [n = now] { return n->load(); };
  }
  int64_t get() const { return now->load(); }
  void advance(int64_t ms) const { *now += ms; }
  void set(int64_t ms) const { *now = ms; }
};

struct Event {
  std::string name;
  JsonValue payload;
};

// Collects events that may be emitted on one thread while the test reads them on another; mu_
// guards the list, and readers get copies.
class EventLog {
 public:
  EmitEvent emitter() {
    // The function captures `this`, so the log must outlive every copy of the emitter.
    return [this](std::string_view name, const JsonValue& payload) {
      {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(name), payload});
      }
      // Notified after the inner scope has released the mutex, so a woken waiter does not run
      // straight into a held lock.
      cv_.notify_all();
    };
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    // all() returns its own copy, so moving events out of it leaves the log untouched.
    for (Event& e : all()) {
      if (e.name == name) out.push_back(std::move(e));
    }
    return out;
  }
  // Blocks until `n` events of that name were sent.
  bool wait_for(std::string_view name, size_t n) const {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so events already sent count. The total runs
    // from the start of the log: to wait for a second "resize" after one has arrived, ask for 2.
    // The result is false when the limit passes first.
    return cv_.wait_for(lock, kHangGuard, [&] {
      size_t count = 0;
      for (const Event& e : events_) count += e.name == name ? 1 : 0;
      return count >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

inline std::string json_text_of(const JsonValue& value) { return json_to_vec(value); }

struct LogLine {
  LogLevel level;
  std::string target;
  std::string message;
};

// Installs a logger that keeps every event at INFO and above, for the test's life.
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<Sink>(this);
    auto filter = LogFilter::parse("info");
    // The logger that was installed before is kept, so the destructor can put it back.
    previous_ = swap_logger_for_test(std::make_shared<Logger>(*filter, std::move(sink)));
  }
  // The swap happens before the members are destroyed, while the sink's pointer to this object is
  // still good.
  ~LogCapture() { swap_logger_for_test(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> containing(std::string_view part) const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) {
      if (line.message.find(part) != std::string::npos) out.push_back(line.message);
    }
    return out;
  }

 private:
  // Holds a plain pointer to its owner and copies the record's text, so a stored line does not
  // depend on the record after write returns.
  struct Sink final : LogSink {
    explicit Sink(LogCapture* owner) : owner(owner) {}
    void write(const LogRecord& record) override {
      std::lock_guard lock(owner->mu_);
      owner->lines_.push_back(
          {record.level, std::string(record.target), std::string(record.message)});
    }
    LogCapture* owner;
  };

  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
  std::shared_ptr<Logger> previous_;
};

// Creates a page in the personal space, sets its title and loads its view. On failure the test is
// marked failed and an empty id comes back.
inline std::string open_page(Repo& repo, std::string_view title = "") {
  auto id =
      repo_create_page_doc(repo, ParentRef{ParentKind::Space, repo.personal_space}, std::nullopt,
                           std::nullopt, [&](PageEditor& editor, const NewPage& page) {
                             edit_init_page_meta(editor, page, title, std::nullopt);
                           });
  EXPECT_TRUE(id) << id.error();
  if (!id) return {};
  EXPECT_TRUE(repo_page_view(repo, *id));
  return *id;
}
// One typed character in the open page's title, touched now.
inline void type(Repo& repo, const std::string& id, std::string_view text = "x") {
  // at() throws for a page that is not open, so the page has to be opened first.
  PageEditor& editor = repo.open_pages.at(id).editor;
  // The length is counted in UTF-16 units on a refreshed view, so the text lands at the end:
  // typing "b" into "a" gives "ab".
  uint64_t len = rich_text_len_utf16(doc_refresh_view(editor.doc).title);
  editor_insert_text(editor, TextTarget::title(), len, text);
  repo_touch_pending(repo, id);
}
// Reads the database row, not the open editor, so it shows what has been written. A failed query
// and a missing row both give nullopt.
inline std::optional<std::string> stored_title(Repo& repo, const std::string& id) {
  auto stmt = repo.conn.prepare("SELECT title FROM page WHERE id = ?1");
  if (!stmt || !stmt->bind_all(id)) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::Row) return std::nullopt;
  return stmt->column_opt_text(0);
}

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    auto store = app_file_from_json(dir_.path());
    EXPECT_TRUE(store) << store.error();
    RuntimeOptions options;
    options.thread_name = "vell-test-rt";
    options.workers = 1;
    auto runtime = Runtime::build(std::move(options));
    EXPECT_TRUE(runtime) << runtime.error();
    // The state keeps the sending end and the fixture the receiving end, so a test can read the
    // account changes the application announces.
    auto [sender, receiver] = unbounded_channel<std::string>();
    changes_.emplace(std::move(receiver));
    // If the runtime could not be built, the failure is already recorded and the state gets a null
    // one, which the destructor checks for.
    state_ =
        std::make_shared<AppState>(runtime ? *runtime : nullptr, std::move(*store),
                                   std::chrono::steady_clock::now(), nullptr, std::move(sender));
    ctx_.state = state_;
    ctx_.emit = events_.emitter();
    // The context shares the fixture's own clock object, so a step made by the test is seen by the
    // application.
    ctx_.clock = clock_;
    // Opens the repository on the test's wall clock and reports every failure as Other with its
    // message. The function captures the fixture, so it must not be called after the fixture is
    // gone.
    ctx_.services.open_account_repo =
        [this](const std::filesystem::path& folder,
               std::string_view name) -> std::expected<SharedRepo, RepoOpenError> {
      auto repo = repo_open(folder, std::nullopt, name, wall_.fn());
      if (!repo) return std::unexpected(RepoOpenError{RepoOpenError::Kind::Other, repo.error()});
      return std::make_shared<Guarded<Repo>>(std::move(*repo));
    };
  }
  ~AppFixture() override {
    // The runtime stops before any member is destroyed, because its tasks may still use the event
    // log and the clocks.
    if (state_->runtime) state_->runtime->shutdown();
  }

  // A new account listed in app.json, not opened.
  std::string add_account() {
    // Gives an empty id, with the failure recorded, when the account cannot be added.
    auto entry = app_add_account(state_->store, "new");
    EXPECT_TRUE(entry) << entry.error();
    return entry ? entry->id : std::string();
  }
  std::shared_ptr<AccountSession> open(const std::string& id) {
    auto session = open_account_session(ctx_, id);
    EXPECT_TRUE(session) << session.error();
    // A null session means the open failed, so a test that goes on must check for it.
    return session ? *session : nullptr;
  }
  void set_setting(std::string key, JsonValue value) {
    // Takes the store's lock for the change and alters only the settings in memory; app.json is
    // not written here.
    std::lock_guard lock(state_->store.mu);
    state_->store.file.settings.insert(std::move(key), std::move(value));
  }

  // Members are destroyed in reverse order, so the folder goes last, after the context and state
  // that may hold files open in it.
  TempFolder dir_;
  WallClock wall_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  EventLog events_;
  LogCapture logs_;
  SharedAppState state_;
  std::optional<AccountChangeReceiver> changes_;
  AppContext ctx_;
};

}  // namespace vell::testing
