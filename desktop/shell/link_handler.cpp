#include "desktop/shell/link_handler.hpp"

#include <cstdlib>
#include <utility>

#include "crdt/white_space.hpp"
#include "desktop/commands/cmd_link.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/front.hpp"
#include "desktop/shell/link.hpp"
#include "desktop/shell/link_pending.hpp"
#include "desktop/shell/settings.hpp"
#include "engine/appdata/app_changes.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/search.hpp"
#include "link/payload.hpp"

namespace vell {

namespace {

constexpr size_t kExcerptChars = 200;
constexpr std::string_view kPageLinkPrefix = "vellnote:page/";

Reply fail(const Message& m, LinkErrorKind kind, std::string text = {}) {
  return error_reply(m.id, LinkError::of(kind, std::move(text)));
}

JsonValue shown() {
  JsonObject out;
  json_map_insert(out, "shown", JsonValue(true));
  return JsonValue(std::move(out));
}

JsonValue note_ref(std::string title, std::string_view excerpt, std::string_view page_id) {
  JsonObject ref;
  json_map_insert(ref, "title", JsonValue(std::move(title)));
  json_map_insert(ref, "excerpt", JsonValue(first_chars(excerpt, kExcerptChars)));
  json_map_insert(ref, "link", JsonValue(std::string(kPageLinkPrefix) + std::string(page_id)));
  return JsonValue(std::move(ref));
}

JsonValue notes_answer(JsonArray notes) {
  JsonObject out;
  json_map_insert(out, "notes", JsonValue(std::move(notes)));
  return JsonValue(std::move(out));
}

void front_and_emit(const LinkContext& ctx, std::string_view event, JsonValue payload) {
  if (!ctx.app) return;
  show_main_window(ctx.app);
  ctx.app->emit(event, payload);
}

Reply app_open(const Message& m, const std::optional<LinkContext>& ctx) {
  const JsonValue* link = m.payload.get("link");
  const std::string text(link ? link->str_or("") : "");
  if (ctx && ctx->app) {
    show_main_window(ctx->app);
    if (text.starts_with("vellnote:")) {
      JsonObject payload;
      json_map_insert(payload, "action", JsonValue("link"));
      json_map_insert(payload, "text", JsonValue(text));
      ctx->app->emit("external", JsonValue(std::move(payload)));
    }
  }
  return reply_ok(m, shown());
}

Reply note_create(const Message& m, const LinkCaller& caller,
                  const std::optional<LinkContext>& ctx) {
  auto note = payload_from_value<NoteCreate>(m.payload);
  if (!note) return error_reply(m.id, note.error());
  const bool known = [&] {
    for (const JsonValue& other : pending_notes_copy()) {
      if (const JsonValue* id = other.get("id"); id && id->str_or("") == m.id) return true;
    }
    return false;
  }();
  if (!known && pending_notes_count() >= kPendingNotesMax) {
    return fail(m, LinkErrorKind::denied, std::string(kTooManyPending));
  }
  std::optional<std::filesystem::path> folder;
  if (ctx) folder = link_in_dir(*ctx->state) / m.id;
  uint64_t budget = pending_copies_bytes();
  JsonArray copies;
  for (const Attachment& attachment : note->attachments) {
    if (!attachment.path) continue;
    auto bytes = read_transit_attachment(std::filesystem::path(*attachment.path));
    if (!bytes) return error_reply(m.id, bytes.error());
    if (!folder) return fail(m, LinkErrorKind::io, "sin carpeta de datos");
    budget += bytes->size();
    if (budget > kPendingCopiesMaxBytes) return error_reply(m.id, LinkError::too_big(budget));
    if (auto made = make_private_folder(folder->parent_path()); !made) {
      return fail(m, LinkErrorKind::io, made.error());
    }
    if (auto made = make_private_folder(*folder); !made) {
      return fail(m, LinkErrorKind::io, made.error());
    }
    auto written = write_private_file(*folder, attachment.name, *bytes);
    if (!written) return fail(m, LinkErrorKind::io, written.error());
    JsonObject copy;
    json_map_insert(copy, "name", JsonValue(attachment.name));
    json_map_insert(copy, "mime", JsonValue(attachment.mime));
    json_map_insert(copy, "path", JsonValue(written->string()));
    json_map_insert(copy, "size", JsonValue(static_cast<uint64_t>(bytes->size())));
    copies.push_back(JsonValue(std::move(copy)));
  }
  JsonObject pending;
  json_map_insert(pending, "id", JsonValue(m.id));
  json_map_insert(pending, "fromApp", JsonValue(m.from));
  // A "--link" file can be written by any process of this user: only a caller identified by
  // its executable counts as verified.
  json_map_insert(pending, "verified", JsonValue(caller.verified_app.has_value()));
  json_map_insert(pending, "title", JsonValue(std::string(trim_white_space(note->title))));
  json_map_insert(pending, "body", JsonValue(note->body_md));
  json_map_insert(pending, "kind", JsonValue(note->kind.value_or("page")));
  JsonObject source;
  auto opt = [](const std::optional<std::string>& v) { return v ? JsonValue(*v) : JsonValue(); };
  json_map_insert(source, "kind", JsonValue(note->source ? note->source->kind : "other"));
  json_map_insert(source, "link", note->source ? opt(note->source->link) : JsonValue());
  json_map_insert(source, "label", note->source ? opt(note->source->label) : JsonValue());
  json_map_insert(source, "date", note->source ? opt(note->source->date) : JsonValue());
  json_map_insert(pending, "source", JsonValue(std::move(source)));
  json_map_insert(pending, "attachments", JsonValue(std::move(copies)));
  append_pending_note(JsonValue(std::move(pending)));
  if (ctx) {
    JsonObject event;
    json_map_insert(event, "action", JsonValue("note.create"));
    json_map_insert(event, "id", JsonValue(m.id));
    front_and_emit(*ctx, "link", JsonValue(std::move(event)));
  }
  return reply_ok(m, shown());
}

Reply note_pinned(const Message& m, const std::optional<LinkContext>& ctx) {
  if (!ctx) return reply_ok(m, notes_answer({}));
  if (dock_share_off(*ctx->state)) return fail(m, LinkErrorKind::disabled);
  AppSettings settings = app_settings_snapshot(*ctx->state);
  JsonArray notes;
  const JsonValue* pins = settings.find("dockPins");
  if (pins && pins->as_array()) {
    for (const JsonValue& pin : *pins->as_array()) {
      const JsonValue* account = pin.get("account");
      const JsonValue* id = pin.get("id");
      if (!account || !account->as_string() || !id || !id->as_string()) continue;
      std::shared_ptr<AccountSession> session =
          find_open_session(*ctx->state, *account->as_string());
      if (!session) continue;
      auto repo = session->repository->lock();
      std::optional<PageView> view = repo_read_page(*repo, *id->as_string());
      if (!view || !view->dock || view->trashed) continue;
      repo_ensure_page_index(*repo);
      std::optional<PageSummary> summary = index_page_summary(repo->page_index, view->id);
      notes.push_back(note_ref(plain_text(view->title), summary ? summary->snippet : "", view->id));
    }
  }
  return reply_ok(m, notes_answer(std::move(notes)));
}

Reply note_search(const Message& m, const std::optional<LinkContext>& ctx) {
  if (ctx && dock_share_off(*ctx->state)) return fail(m, LinkErrorKind::disabled);
  auto search = payload_from_value<NoteSearch>(m.payload);
  if (!search) return error_reply(m.id, search.error());
  if (!ctx) return reply_ok(m, notes_answer({}));
  return reply_ok(
      m, notes_answer(search_open_accounts(*ctx->state, search->q, search->limit.value_or(20))));
}

Reply note_export(const Message& m, const LinkCaller& caller,
                  const std::optional<LinkContext>& ctx) {
  if (ctx && dock_share_off(*ctx->state)) return fail(m, LinkErrorKind::disabled);
  if (!caller.verified_app) {
    return fail(m, LinkErrorKind::denied, "note.export solo para apps Vell verificadas");
  }
  auto request = payload_from_value<NoteExport>(m.payload);
  if (!request) return fail(m, LinkErrorKind::io, link_error_display(request.error()));
  auto handed = page_out_via_link(m.id, *request);
  if (!handed) return fail(m, LinkErrorKind::io, handed.error());
  return reply_ok(m, std::move(*handed));
}

// The account whose notes the dock mirrors: the setting while it names an open account, else
// the first open one of the account list, then saved.
std::optional<std::shared_ptr<AccountSession>> sticky_session(AppState& state) {
  if (auto chosen = setting_text(state, "stickyAccount")) {
    if (auto session = find_open_session(state, *chosen)) return session;
  }
  for (const AccountEntry& entry : app_accounts(state)) {
    if (auto session = find_open_session(state, entry.id)) {
      (void)set_sticky_account(state.store, entry.id);
      return session;
    }
  }
  return std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Reply sticky_action(const Message& m, const LinkCaller& caller,
                    const std::optional<LinkContext>& ctx) {
  const bool writes = m.action != "note.sticky.list";
  if (writes && caller.verified_app != std::optional<std::string>("dock")) {
    return fail(m, LinkErrorKind::denied, "solo Vell Dock");
  }
  if (!ctx) return fail(m, LinkErrorKind::io, "sin ventana");
  AppState& state = *ctx->state;
  if (!setting_bool(state, "dockStickies", true)) return fail(m, LinkErrorKind::disabled);
  auto session = sticky_session(state);
  if (!session) return error_reply(m.id, no_account_error());
  const std::string title = sticky_root_title(setting_text(state, "language"), env_text("LANG"));

  auto repo = (*session)->repository->lock();
  JsonObject out;
  if (m.action == "note.sticky.list") {
    StickyListing listing;
    if (auto root = find_sticky_root(*repo)) listing = sticky_list(*repo, *root);
    JsonArray trashed;
    for (std::string& id : listing.trashed) trashed.push_back(JsonValue(std::move(id)));
    json_map_insert(out, "space", JsonValue(sticky_ref((*session)->account_id, *repo)));
    json_map_insert(out, "notes", sticky_to_json(listing.notes));
    json_map_insert(out, "trashed", JsonValue(std::move(trashed)));
    return reply_ok(m, JsonValue(std::move(out)));
  }
  std::expected<StickyOutcome, std::string> outcome;
  if (m.action == "note.sticky.put") {
    auto put = payload_from_value<StickyPut>(m.payload);
    if (!put) return error_reply(m.id, put.error());
    std::optional<std::string_view> color;
    if (put->color) color = *put->color;
    std::optional<uint64_t> rev;
    if (put->base_rev) rev = static_cast<uint64_t>(*put->base_rev);
    outcome = sticky_put(*repo, title, put->id, put->text, color, rev);
  } else {
    auto del = payload_from_value<StickyDelete>(m.payload);
    if (!del) return error_reply(m.id, del.error());
    outcome = sticky_delete(*repo, del->id, static_cast<uint64_t>(del->base_rev));
  }
  if (!outcome) return fail(m, LinkErrorKind::io, outcome.error());
  json_map_insert(out, "conflict", JsonValue(outcome->conflict));
  json_map_insert(out, "rev", JsonValue(outcome->rev));
  json_map_insert(out, "text", JsonValue(outcome->text));
  json_map_insert(out, "space", JsonValue(sticky_ref((*session)->account_id, *repo)));
  return reply_ok(m, JsonValue(std::move(out)));
}

class NoteLinkHandler final : public LinkHandler {
 public:
  Reply handle(const Message& message, const LinkCaller& caller) override {
    return handle_link_message(message, caller);
  }
};

}  // namespace

Reply handle_link_message(Message message, LinkCaller caller) {
  const std::optional<LinkContext> ctx = link_context();
  const std::string& action = message.action;
  if (action == "app.open") return app_open(message, ctx);
  if (action == "note.create") return note_create(message, caller, ctx);
  if (action == "note.pinned") return note_pinned(message, ctx);
  if (action == "note.search") return note_search(message, ctx);
  if (action == "note.export") return note_export(message, caller, ctx);
  if (action == "note.sticky.list" || action == "note.sticky.put" ||
      action == "note.sticky.delete") {
    return sticky_action(message, caller, ctx);
  }
  return fail(message, LinkErrorKind::not_served, action);
}

std::shared_ptr<LinkHandler> note_link_handler() {
  static std::shared_ptr<LinkHandler> handler = std::make_shared<NoteLinkHandler>();
  return handler;
}

std::string link_error_with_code(const LinkError& error) {
  return std::string(link_error_code(error)) + ": " + link_error_display(error);
}

std::string sticky_root_title(std::optional<std::string> language,
                              std::optional<std::string> lang_env) {
  std::string tag;
  if (language && *language != "system") {
    tag = *language;
  } else if (lang_env) {
    tag = *lang_env;
  } else {
    tag = "en";
  }
  if (tag.size() >= 2 && tag.starts_with("zh") &&
      (tag.find("TW") != std::string::npos || tag.find("HK") != std::string::npos ||
       tag.find("Hant") != std::string::npos)) {
    return "便利貼";
  }
  const size_t cut = tag.find_first_of("-._");
  if (cut != std::string::npos) tag.resize(cut);
  static const std::pair<std::string_view, std::string_view> kTitles[] = {
      {"es", "Notas adhesivas"},
      {"fr", "Notes adhésives"},
      {"de", "Haftnotizen"},
      {"it", "Note adesive"},
      {"pt", "Notas adesivas"},
      {"da", "Huskesedler"},
      {"nb", "Huskelapper"},
      {"no", "Huskelapper"},
      {"sv", "Fästisar"},
      {"pl", "Notatki samoprzylepne"},
      {"ro", "Notițe adezive"},
      {"ru", "Стикеры"},
      {"tr", "Yapışkan notlar"},
      {"hi", "स्टिकी नोट"},
      {"ja", "付箋"},
      {"ko", "스티커 메모"},
      {"vi", "Ghi chú dán"},
      {"id", "Catatan tempel"},
      {"in", "Catatan tempel"},
      {"zh", "便笺"},
  };
  if (tag.size() == 2) {
    for (const auto& [code, title] : kTitles) {
      if (code == tag) return std::string(title);
    }
  }
  return "Sticky notes";
}

JsonValue sticky_to_json(const std::vector<StickyNote>& notes) {
  JsonArray out;
  for (const StickyNote& note : notes) {
    JsonObject entry;
    json_map_insert(entry, "id", JsonValue(note.id));
    json_map_insert(entry, "text", JsonValue(note.text));
    json_map_insert(entry, "color", JsonValue(note.color));
    json_map_insert(entry, "rev", JsonValue(note.rev));
    json_map_insert(entry, "updated", JsonValue(note.updated));
    out.push_back(JsonValue(std::move(entry)));
  }
  return JsonValue(std::move(out));
}

JsonArray search_open_accounts(const AppState& state, std::string_view query, uint32_t limit) {
  const size_t effective = limit == 0 ? 1 : std::min<uint32_t>(limit, 50);
  JsonArray out;
  for (const std::shared_ptr<AccountSession>& session : sessions_snapshot(state)) {
    auto repo = session->repository->lock();
    for (SearchHit& hit : repo_search(*repo, query, effective)) {
      if (hit.page.trashed_at) continue;
      out.push_back(note_ref(std::move(hit.page.title), hit.snippet, hit.page.id));
      if (out.size() >= effective) return out;
    }
  }
  return out;
}

std::string first_chars(std::string_view text, size_t max) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size() && count < max) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace vell
