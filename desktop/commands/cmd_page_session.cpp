// The page session commands: a page shown by the page is held open in the repository between
// `page_open` and its last `page_close`, and `page_get`, `page_flush` and `page_edit` work on
// that open page.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "crdt/views.hpp"
#include "desktop/commands/cmd_page.hpp"
#include "desktop/commands/commands.hpp"
#include "engine/repo/favourites.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/sync/engine.hpp"

namespace vell {

namespace {

// The keys of "atts" whose attachment file is in the account's folder, in "atts" order.
JsonValue local_attachments(const Repo& repo, const JsonValue* atts) {
  JsonArray out;
  const JsonObject* entries = atts ? atts->as_object() : nullptr;
  if (!entries) return JsonValue(std::move(out));
  for (const auto& [id, record] : *entries) {
    const JsonValue* sha = record.get("sha256");
    if (!sha || !sha->is_string()) continue;
    if (repo_attachment_file(repo, *sha->as_string())) out.emplace_back(id);
  }
  return JsonValue(std::move(out));
}

CommandResult answer(std::expected<JsonValue, std::string> result) {
  if (!result) return command_fail(std::move(result.error()));
  return std::move(*result);
}

CommandResult answer_null(std::expected<void, std::string> result) {
  if (!result) return command_fail(std::move(result.error()));
  return JsonValue();
}

// After the lock is released: a successful open or close wakes the live connection.
void wake_after_unlock(AccountCall& call) {
  call.after_unlock([session = call.session](CommandResult result) -> CommandResult {
    if (result && session) page_live_wake(*session);
    return result;
  });
}

// Test builds only: VELL_TEST_EDIT_DELAY_MS holds back each `page_edit` answer that long, after
// the lock is released, so that tests can type while a batch is in flight without the
// account's other commands waiting behind it.
// True when it holds the answer back.
bool delay_answer_for_tests([[maybe_unused]] AccountCall& call) {
#ifdef VELL_AUTOMATION
  static const long delay_ms = [] {
    const char* text = std::getenv("VELL_TEST_EDIT_DELAY_MS");
    if (text == nullptr) return 0L;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return (end != text && value > 0 && value <= 60000) ? value : 0L;
  }();
  if (delay_ms <= 0) return false;
  call.after_unlock([](CommandResult result) -> CommandResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return result;
  });
  return true;
#else
  return false;
#endif
}

}  // namespace

JsonValue open_page_json(Repo& repo, std::string_view page_id) {
  repo_ensure_page_index(repo);
  std::optional<std::string> space_id;
  if (auto indexed = repo.page_index.by_id.find(page_id); indexed != repo.page_index.by_id.end()) {
    space_id = indexed->second.space_id;
  }
  auto open = repo.open_pages.find(page_id);
  if (open == repo.open_pages.end()) return JsonValue();
  std::string role = space_id ? repo_space_role(repo, *space_id) : std::string();

  OpenPage& page = open->second;
  JsonObject out = page_view_to_json(doc_refresh_view(page.editor.doc));
  JsonValue atts = local_attachments(repo, out.find("atts"));
  out.push_back_unchecked("readOnly", JsonValue(page.read_only));
  out.push_back_unchecked("role", JsonValue(std::move(role)));
  out.push_back_unchecked("spaceId", space_id ? JsonValue(std::move(*space_id)) : JsonValue());
  out.push_back_unchecked("canUndo", JsonValue(!page.editor.undo_stack.empty()));
  out.push_back_unchecked("canRedo", JsonValue(!page.editor.redo_stack.empty()));
  out.push_back_unchecked("localAtts", std::move(atts));
  return JsonValue(std::move(out));
}

void open_page_text(std::string& out, Repo& repo, std::string_view page_id) {
  repo_ensure_page_index(repo);
  std::optional<std::string> space_id;
  if (auto indexed = repo.page_index.by_id.find(page_id); indexed != repo.page_index.by_id.end()) {
    space_id = indexed->second.space_id;
  }
  auto open = repo.open_pages.find(page_id);
  if (open == repo.open_pages.end()) {
    out += "null";
    return;
  }
  std::string role = space_id ? repo_space_role(repo, *space_id) : std::string();

  OpenPage& page = open->second;
  const PageView& view = doc_refresh_view(page.editor.doc);
  page_view_text(out, view);
  // The view's object is still open: its closing brace comes after the keys of this answer.
  out.pop_back();
  out += ",\"readOnly\":";
  out += page.read_only ? "true" : "false";
  out += ",\"role\":";
  json_write_str(out, role);
  out += ",\"spaceId\":";
  if (space_id) {
    json_write_str(out, *space_id);
  } else {
    out += "null";
  }
  out += ",\"canUndo\":";
  out += page.editor.undo_stack.empty() ? "false" : "true";
  out += ",\"canRedo\":";
  out += page.editor.redo_stack.empty() ? "false" : "true";
  // As `local_attachments` reads them from "atts": in its order, each with its text "sha256".
  out += ",\"localAtts\":[";
  bool first = true;
  for (const auto& [id, att] : view.attachments) {
    if (!repo_attachment_file(repo, att.sha256)) continue;
    if (!first) out += ',';
    first = false;
    json_write_str(out, id);
  }
  out += "]}";
}

std::expected<JsonValue, std::string> page_get_in_repo(Repo& repo, std::string_view page_id) {
  if (!repo.open_pages.contains(page_id)) {
    if (auto opened = repo_page_view(repo, page_id); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
  }
  return open_page_json(repo, page_id);
}

std::expected<JsonValue, std::string> page_open_in_repo(Repo& repo, std::string_view page_id) {
  if (auto opened = repo_page_view(repo, page_id); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  repo_note_visited(repo, page_id);
  return open_page_json(repo, page_id);
}

std::expected<void, std::string> page_close_in_repo(Repo& repo, std::string_view page_id) {
  return repo_page_close(repo, page_id);
}

std::expected<void, std::string> page_flush_in_repo(Repo& repo, std::string_view page_id) {
  auto flushed = repo_flush_doc(repo, page_id, std::nullopt);
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  return {};
}

void page_live_wake(AccountSession& session) {
  // A copy, so that no lock is held while the signal is given.
  std::shared_ptr<SyncHandle> engine = session.sync_engine.copy();
  // The live side announces the open pages now, not at its next second.
  if (engine) engine->live.subscribe_wake.notify_one();
}

void register_page_session_commands(CommandRegistry& registry) {
  registry.add_account("page_get", [](AccountCall& call) -> CommandResult {
    return answer(page_get_in_repo(call.repo(), call.args.str("id")));
  });
  registry.add_account("page_open", [](AccountCall& call) -> CommandResult {
    CommandResult result = answer(page_open_in_repo(call.repo(), call.args.str("id")));
    if (result) wake_after_unlock(call);
    return result;
  });
  registry.add_account("page_close", [](AccountCall& call) -> CommandResult {
    CommandResult result = answer_null(page_close_in_repo(call.repo(), call.args.str("id")));
    if (result) wake_after_unlock(call);
    return result;
  });
  registry.add_account("page_flush", [](AccountCall& call) -> CommandResult {
    return answer_null(page_flush_in_repo(call.repo(), call.args.str("id")));
  });
  registry.add_account("page_edit", [](AccountCall& call) -> CommandResult {
    const std::string_view id = call.args.str("id");
    auto applied = page_edit_apply(call.repo(), id, call.args.list("ops"));
    if (!applied) return command_fail(std::move(applied.error()));
    // The whole page goes out as the text written under the lock, unless the answer is held
    // back until after it.
    const bool held = delay_answer_for_tests(call);
    if (applied->full_page && !held) {
      return call.answer_text(page_edit_answer_text(call.repo(), id, std::move(*applied)));
    }
    return page_edit_answer(call.repo(), id, std::move(*applied));
  });
}

}  // namespace vell
