/*
 * Carries pages and messages between this application and its sibling apps, and keeps the
 * sticky-note and dock commands beside them. An outgoing message goes through `send_to_app`, which
 * copies the attachments into the transit folder, rewrites their paths in the payload, and only
 * then makes the call and unpacks the reply. Pages leave as Markdown by way of the "link-out"
 * folder: one helper writes the file and reads it back, for the page's own command and for a
 * request arriving over the link. That folder is also what `send_to_app` accepts as its own source
 * of attachments, so its location must stay the same for both sides.
 */
#include "desktop/commands/cmd_link.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "crdt/json_pull.hpp"
#include "desktop/commands/cmd_attachments.hpp"
#include "desktop/shell/link.hpp"
#include "desktop/shell/link_apps.hpp"
#include "desktop/shell/link_handler.hpp"
#include "desktop/shell/link_pending.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/shell/picked_paths.hpp"
#include "desktop/shell/settings.hpp"
#include "engine/appdata/app_changes.hpp"
#include "engine/io/export_tree.hpp"
#include "engine/repo/placement.hpp"
#include "link/message.hpp"
#include "link/tables.hpp"
#include "link/transit.hpp"

namespace vell {

namespace {

// The page id is whatever follows this prefix: "vellnote:page/abc" names page "abc".
constexpr std::string_view kPageLinkPrefix = "vellnote:page/";

// Binary mode keeps the bytes as they are on disk, so the length of the result is the file's size.
// An empty file is an empty string, not an error.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(std::string("no se pudo leer ") + path.string());
  return bytes;
}

// The page written as Markdown into "link-out": its title, path and text.
struct PageOut {
  std::string title;
  std::filesystem::path path;
  std::string markdown;
};
// Exports to a file first and then reads that file, so `markdown` holds the same text as the file
// at `path`. The file is left on disk: a caller that doesn't hand the path on has to remove it.
// When the page can't be read the title stays empty, and "page" is given as the substitute for the
// file name.
std::expected<PageOut, std::string> export_page_out(const AppState& state, Repo& repo,
                                                    std::string_view page_id) {
  PageOut out;
  if (auto view = repo_read_page(repo, page_id)) out.title = plain_text(view->title);
  const std::filesystem::path dir = link_out_dir(state);
  if (auto made = make_private_folder(dir); !made) return std::unexpected(made.error());
  out.path = dir / (sanitize_file_name(out.title, "page") + ".md");
  if (auto done = export_single_page(repo, page_id, out.path); !done) {
    return std::unexpected(done.error());
  }
  auto text = read_text_file(out.path);
  if (!text) return std::unexpected(text.error());
  out.markdown = std::move(*text);
  return out;
}

// Compares whole path components after resolving "." and ".." in the text. With the base
// "/d/link-out", the path "/d/link-out/a.md" passes, while "/d/link-out/../a.md" becomes "/d/a.md"
// and fails, as does "/d/link-out2/a.md". The folder itself is not under itself.
bool under_folder(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const std::filesystem::path normal = path.lexically_normal();
  const std::filesystem::path base = dir.lexically_normal();
  auto [end, _] = std::mismatch(base.begin(), base.end(), normal.begin(), normal.end());
  return end == base.end() && normal != base;
}

// A reply with the code "busy" and the message "later" reads "busy: later"; one that failed
// without details reads just "error".
std::string reply_failure(const Reply& reply) {
  if (!reply.error) return "error";
  return reply.error->code + ": " + reply.error->msg;
}

// Has the same two keys as the full answer of `sticky_info`, with a null root and no colours, so
// the page reads one shape in both cases.
JsonValue empty_sticky_info() {
  JsonObject info;
  json_map_insert(info, "root", JsonValue());
  json_map_insert(info, "colors", JsonValue(JsonObject{}));
  return JsonValue(std::move(info));
}

CommandResult text_result(std::expected<JsonValue, std::string> value) {
  if (!value) return command_fail(std::move(value.error()));
  return std::move(*value);
}

// Null means that no count could be had, which is different from a count of 0. Every failure on
// the way ends in null and not in an error.
JsonValue link_unread_count() {
  std::optional<Manifest> manifest = find_manifest("mail");
  if (!manifest) return JsonValue();
  // An app that doesn't list the action in its manifest is never called for it.
  if (std::find(manifest->actions.begin(), manifest->actions.end(), "mail.unread") ==
      manifest->actions.end()) {
    return JsonValue();
  }
  auto outcome = run_link_call("mail", new_message("note", "mail.unread", JsonValue(JsonObject{})));
  // There are two layers of failure before the reply itself: the outer one when the call could not
  // be run, the inner one when the link reported an error. Both must be ruled out before `ok` and
  // `result` are read.
  if (!outcome || !*outcome || !(*outcome)->ok || !(*outcome)->result) return JsonValue();
  const JsonValue* count = (*outcome)->result->get("count");
  // Only an unsigned integer is passed on; a count sent as text or of another number kind gives
  // null.
  if (!count || count->kind() != JsonKind::UInt) return JsonValue();
  return *count;
}

}  // namespace

// The fallback is true, so the dock is shared until the setting says otherwise.
bool dock_share_off(const AppState& state) { return !setting_bool(state, "dockShare", true); }

std::string sticky_ref(std::string_view account, Repo& repo) {
  std::string out(account);
  out += '/';
  if (auto root = find_sticky_root(repo)) out += *root;
  return out;
}

LinkError no_account_error() { return LinkError::of(LinkErrorKind::io, "sin cuenta"); }

std::filesystem::path link_out_dir(const AppState& state) { return state.store.dir / "link-out"; }

// Looks for the page in each open account in turn and answers from the first one that has it live.
// The account's repository stays locked from the lookup until the file is in transit.
std::expected<JsonValue, std::string> page_out_via_link(std::string_view sub,
                                                        const NoteExport& request) {
  if (!request.link.starts_with(kPageLinkPrefix))
    return std::unexpected(std::string("enlace no válido"));
  std::optional<LinkContext> ctx = link_context();
  if (!ctx) return std::unexpected(std::string("sin app"));
  const std::string page_id = request.link.substr(kPageLinkPrefix.size());
  for (const std::shared_ptr<AccountSession>& session : sessions_snapshot(*ctx->state)) {
    auto repo = session->repository->lock();
    std::optional<PageView> view = repo_read_page(*repo, page_id);
    // A trashed copy doesn't end the search: another account may hold the page live. A failed
    // export further down does end it.
    if (!view || view->trashed) continue;
    auto out = export_page_out(*ctx->state, *repo, page_id);
    if (!out) return std::unexpected(std::move(out.error()));
    // The error code keeps a failed removal from throwing, and it is not looked at: the text is
    // already in memory, so the answer doesn't depend on it.
    std::error_code ec;
    std::filesystem::remove(out->path, ec);  // a private copy: gone once read
    const std::string name = out->path.filename().string();
    auto put = put_file_in_transit(sub, name, out->markdown);
    if (!put) return std::unexpected(link_error_with_code(put.error()));
    JsonObject file;
    json_map_insert(file, "name", JsonValue(name));
    json_map_insert(file, "mime", JsonValue("text/markdown"));
    json_map_insert(file, "path", JsonValue(put->string()));
    // The size is the byte length of the text put in transit, not a number of characters.
    json_map_insert(file, "size", JsonValue(static_cast<uint64_t>(out->markdown.size())));
    JsonObject result;
    json_map_insert(result, "title", JsonValue(out->title));
    json_map_insert(result, "file", JsonValue(std::move(file)));
    return JsonValue(std::move(result));
  }
  return std::unexpected(std::string("la página no está"));
}

JsonValue list_link_apps(const std::vector<Manifest>& manifests) {
  std::vector<JsonValue> entries;
  for (const Manifest& manifest : manifests) {
    if (manifest.app == "note") continue;
    std::error_code ec;
    // With the error code, a path that can't be examined counts as a missing program and doesn't
    // throw.
    if (!std::filesystem::is_regular_file(manifest.exe, ec)) continue;
    JsonObject entry;
    json_map_insert(entry, "app", JsonValue(manifest.app));
    const LinkApp* app = find_app(manifest.app);
    // An app unknown to `find_app` is still listed, with an empty name.
    json_map_insert(entry, "name", JsonValue(app ? std::string(app->name) : std::string()));
    JsonArray actions;
    for (const std::string& action : manifest.actions) actions.push_back(JsonValue(action));
    json_map_insert(entry, "actions", JsonValue(std::move(actions)));
    entries.push_back(JsonValue(std::move(entry)));
  }
  sort_link_apps(entries);
  JsonArray out;
  for (JsonValue& entry : entries) out.push_back(std::move(entry));
  return JsonValue(std::move(out));
}

JsonValue sticky_colors_map(const std::vector<StickyNote>& notes) {
  JsonObject colors;
  for (const StickyNote& note : notes) json_map_insert(colors, note.page_id, JsonValue(note.color));
  return JsonValue(std::move(colors));
}

// A failure with any attachment returns before the call, so no message leaves with only part of
// its files.
std::expected<JsonValue, std::string> send_to_app(std::string_view app, std::string_view action,
                                                  JsonValue payload) {
  // The message is made before its payload is ready because its id names the transit sub-folder
  // for the attachments. The payload is set once the paths in it point at the copies.
  Message message = new_message("note", action, JsonValue());
  std::optional<LinkContext> ctx = link_context();
  // A payload without an "attachments" array goes out unchanged, and so does an element of the
  // array that has no text in "path".
  if (JsonValue* list = payload.get("attachments"); list && list->as_array()) {
    for (JsonValue& element : *list->as_array()) {
      JsonValue* path_value = element.get("path");
      if (!path_value || !path_value->as_string()) continue;
      const std::filesystem::path path(*path_value->as_string());
      // Only what this application made for sending, or what the user picked: a page cannot
      // make the application hand any other file of this user to another app.
      const bool ours = ctx && under_folder(path, link_out_dir(*ctx->state));
      // Without a link context `ours` is false, and only paths picked in a dialog pass.
      if (!ours && !was_picked_path(path)) return std::unexpected(std::string(kPathNotPicked));
      // The name given in the element wins over the one in the path. For a path such as "/a/b/",
      // whose last component is empty, the name stays empty.
      std::string name;
      if (const JsonValue* given = element.get("name"); given && given->as_string()) {
        name = *given->as_string();
      } else if (const std::filesystem::path last = path.filename();
                 !last.empty() && last != "." && last != "..") {
        name = utf8_lossy(last.native());
      }
      auto bytes = read_file_bounded(path, kTransitFileMaxBytes);
      if (!bytes) {
        // An input/output error is shown by its detail alone; the other kinds, which have no such
        // plain text here, carry their code.
        if (bytes.error().kind == LinkErrorKind::io) return std::unexpected(bytes.error().detail);
        return std::unexpected(link_error_with_code(bytes.error()));
      }
      auto copy = put_file_in_transit(message.id, name, *bytes);
      if (!copy) return std::unexpected(link_error_with_code(copy.error()));
      *path_value = JsonValue(copy->string());
      // The size comes from the bytes that were read and copied, not from what the page claimed.
      json_map_insert(*element.as_object(), "size",
                      JsonValue(static_cast<uint64_t>(bytes->size())));
    }
  }
  message.payload = std::move(payload);
  auto outcome = run_link_call(std::string(app), std::move(message));
  // Three failures are told apart here: the call could not be run, the link reported an error, or
  // the app answered with a refusal of its own.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return std::unexpected(link_error_with_code(outcome->error()));
  const Reply& reply = **outcome;
  if (!reply.ok) return std::unexpected(reply_failure(reply));
  // A successful reply without a result is answered as null.
  return reply.result.value_or(JsonValue());
}

void register_link_commands(CommandRegistry& registry) {
  registry.add("link_apps",
               [](CommandCall&) -> CommandResult { return list_link_apps(list_manifests()); });
  registry.add("link_unread", [](CommandCall&) -> CommandResult { return link_unread_count(); });
  registry.add("link_pending",
               [](CommandCall&) -> CommandResult { return JsonValue(pending_notes_copy()); });
  // Not under the account's lock: the Markdown is converted first, and a note refused before
  // its page exists goes back on the list.
  registry.add("link_accept", [](CommandCall& call) -> CommandResult {
    auto made = accept_pending_note(*call.st, call.args.str("account"), call.args.str("id"),
                                    call.args.json("parent"), call.args.str("title"));
    if (!made) return command_fail(std::move(made.error()));
    return JsonValue(std::move(*made));
  });
  registry.add("link_dismiss", [](CommandCall& call) -> CommandResult {
    dismiss_pending_note(call.args.str("id"));
    return JsonValue();
  });
  registry.add("link_send", [](CommandCall& call) -> CommandResult {
    return text_result(
        send_to_app(call.args.str("app"), call.args.str("action"), call.args.take_json("payload")));
  });
  // Sends the open request with nothing to show in it. The app's result is dropped; only a failure
  // reaches the page.
  registry.add("link_launch", [](CommandCall& call) -> CommandResult {
    auto sent = send_to_app(call.args.str("app"), "app.open", JsonValue(JsonObject{}));
    if (!sent) return command_fail(std::move(sent.error()));
    return JsonValue();
  });
  // Hands the link to the app its scheme belongs to, and to the system opener if that fails. Links
  // of other schemes are refused before either is tried.
  registry.add("link_open_back", [](CommandCall& call) -> CommandResult {
    const std::string link(call.args.str("link"));
    std::string_view target;
    // "vellmail:" and "velltalk:" have 9 characters and "vellcal:" has 8, so at length 8 the bare
    // "vellcal:" is the only match left, and anything shorter can't match.
    if (link.size() >= 9) {
      if (link.starts_with("vellmail:"))
        target = "mail";
      else if (link.starts_with("vellcal:"))
        target = "calendar";
      else if (link.starts_with("velltalk:"))
        target = "talk";
    } else if (link.size() == 8 && link == "vellcal:") {
      target = "calendar";
    }
    if (target.empty()) return command_fail("unsupported link");
    JsonObject payload;
    json_map_insert(payload, "link", JsonValue(link));
    // The reason for a failed send is dropped, since the opener gets its turn next and its error
    // is the one reported.
    if (send_to_app(target, "app.open", JsonValue(std::move(payload)))) return JsonValue();
    if (auto opened = opener_open(link); !opened) return command_fail(std::move(opened.error()));
    return JsonValue();
  });
  // Leaves the exported file in "link-out", unlike `page_out_via_link`, so that the page can pass
  // the returned path to `link_send` as an attachment.
  registry.add_account("link_page_out", [](AccountCall& call) -> CommandResult {
    auto out = export_page_out(*call.st, call.repo(), call.args.str("id"));
    if (!out) return command_fail(std::move(out.error()));
    JsonObject record;
    json_map_insert(record, "title", JsonValue(std::move(out->title)));
    json_map_insert(record, "path", JsonValue(out->path.string()));
    json_map_insert(record, "md", JsonValue(std::move(out->markdown)));
    return JsonValue(std::move(record));
  });
  // The sticky account alone has notes: any other answers without being opened.
  registry.add("sticky_info", [](CommandCall& call) -> CommandResult {
    const std::string account(call.args.str("account"));
    // A setting that is absent differs from every account name, the empty one included, so without
    // a sticky account each request gets the empty answer.
    if (setting_text(*call.st, "stickyAccount") != std::optional<std::string>(account)) {
      return empty_sticky_info();
    }
    auto session = session_for_account(*call.st, account);
    if (!session) return command_fail(std::move(session.error()));
    // Held until the answer is built, so the root and the notes listed under it come from the same
    // state.
    auto repo = (*session)->repository->lock();
    std::optional<std::string> root = find_sticky_root(*repo);
    if (!root) return empty_sticky_info();
    JsonObject info;
    json_map_insert(info, "root", JsonValue(*root));
    json_map_insert(info, "colors", sticky_colors_map(sticky_list(*repo, *root).notes));
    return JsonValue(std::move(info));
  });
  registry.add_account("sticky_set_color", [](AccountCall& call) -> CommandResult {
    auto set = set_sticky_color(call.repo(), call.args.str("id"), call.args.str("color"));
    if (!set) return command_fail(std::move(set.error()));
    return JsonValue();
  });
  // Works in two steps: the mark on the page is written first, with the repository at hand, and
  // the pin list follows in `after_unlock`. If the first step fails the second is never queued.
  registry.add_account("set_dock", [](AccountCall& call) -> CommandResult {
    const bool on = call.args.boolean("on");
    const std::string account(call.args.str("account"));
    const std::string page(call.args.str("id"));
    std::optional<JsonValue> value;
    if (on) value = JsonValue(true);
    if (auto set = repo_set_meta(call.repo(), page, "dock", std::move(value)); !set) {
      return command_fail(std::move(set.error()));
    }
    // The pin list is the application file's, never written under a repository lock.
    SharedAppState st = call.st;
    // The captures are copies because this runs after the command's body has returned.
    call.after_unlock([st, account, page, on](CommandResult) -> CommandResult {
      bool changed = false;
      if (auto saved = set_dock_pin(st->store, account, page, on, changed); !saved) {
        return command_fail(std::move(saved.error()));
      }
      // Other apps are told of the change only while the link service is running.
      if (link_context() && link_service_running()) notify_pinned_changed();
      return JsonValue();
    });
    return JsonValue();
  });
  // Changes the pin list alone: the page's own "dock" mark is left as it is and no notification
  // goes out.
  registry.add("dock_seen", [](CommandCall& call) -> CommandResult {
    bool changed = false;
    auto saved = set_dock_pin(call.st->store, call.args.str("account"), call.args.str("id"),
                              call.args.boolean("on"), changed);
    if (!saved) return command_fail(std::move(saved.error()));
    return JsonValue();
  });
}

}  // namespace vell
