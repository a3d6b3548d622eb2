#include "desktop/commands/cmd_import.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/views.hpp"
#include "crdt/white_space.hpp"
#include "desktop/shell/picked_paths.hpp"
#include "desktop/shell/sessions.hpp"
#include "engine/io/database.hpp"
#include "engine/io/export_tree.hpp"
#include "engine/io/html.hpp"
#include "engine/io/import.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/listings.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

bool ends_with_zip(std::string_view dest) {
  if (dest.size() < 4) return false;
  std::string tail(dest.substr(dest.size() - 4));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".zip";
}

std::optional<std::string> refuse_unpicked_dest(std::string_view dest) {
  if (was_picked_path(std::filesystem::path(std::string(dest)))) return std::nullopt;
  return fmt::format("{}: {}", utf8_lossy_bytewise(dest), kNotPicked);
}

CommandResult import_files_body(AccountCall& c) {
  Repo& repo = c.repo();
  std::optional<ParentRef> parent = parent_ref_from_json(c.args.opt_json("parent"));
  ParentRef where = parent ? *parent : ParentRef{ParentKind::Space, repo.personal_space};
  std::vector<std::string> paths = c.args.take_strings("paths");
  std::vector<std::string> chosen;
  std::vector<std::string> refused;
  for (std::string& p : paths) {
    if (was_picked_path(std::filesystem::path(p))) {
      chosen.push_back(std::move(p));
    } else {
      refused.push_back(fmt::format("{}: {}", utf8_lossy_bytewise(p), kNotPicked));
    }
  }
  ImportOptions options;
  options.table.locale = import_locale_from_env();
  ImportReport report = import_files_run(repo, where, chosen, options);
  for (std::string& r : refused) report.skipped.push_back(std::move(r));
  // The new pages go out with a sync pass now rather than at its next turn; the engine slot's
  // lock is held only to take the reference, after the repository lock is released.
  c.after_unlock([session = c.session, st = c.st, app = c.app](CommandResult result) {
    if (!result || !session) return result;
    std::shared_ptr<SyncHandle> engine = session->sync_engine.copy();
    if (!engine) return result;
    const AppContext ctx = app_context(st, app);
    if (ctx.services.wake) ctx.services.wake(*engine);
    return result;
  });
  return import_report_json(report);
}

CommandResult export_all_body(AccountCall& c) {
  Repo& repo = c.repo();
  std::string_view dest = c.args.str("dest");
  if (auto refused = refuse_unpicked_dest(dest)) return command_fail(*refused);
  (void)repo_flush_all(repo);
  repo_ensure_page_index(repo);
  std::vector<std::string> roots;
  for (const SpaceListEntry& space : repo_spaces(repo)) {
    for (const std::string& id :
         index_children(repo.page_index, ParentRef{ParentKind::Space, space.id})) {
      if (repo.page_index.by_id.contains(id)) roots.push_back(id);
    }
  }
  auto counts = export_pages_tree(repo, roots, true, std::filesystem::path(std::string(dest)));
  if (!counts) return command_fail(counts.error());
  JsonObject o;
  json_map_insert(o, "pages", JsonValue(counts->pages));
  json_map_insert(o, "attachments", JsonValue(counts->attachments));
  return JsonValue(std::move(o));
}

CommandResult export_page_body(AccountCall& c) {
  Repo& repo = c.repo();
  std::string id(c.args.str("id"));
  std::string_view dest = c.args.str("dest");
  if (auto refused = refuse_unpicked_dest(dest)) return command_fail(*refused);
  (void)repo_flush_doc(repo, id, std::nullopt);
  std::filesystem::path to{std::string(dest)};
  if (c.args.boolean("withChildren") || ends_with_zip(dest)) {
    std::vector<std::string> roots{id};
    auto counts = export_pages_tree(repo, roots, true, to);
    if (!counts) return command_fail(counts.error());
  } else {
    auto done = export_single_page(repo, id, to);
    if (!done) return command_fail(done.error());
  }
  return JsonValue();
}

CommandResult export_db_csv_body(AccountCall& c) {
  Repo& repo = c.repo();
  std::string db(c.args.str("db"));
  std::string_view dest = c.args.str("dest");
  if (auto refused = refuse_unpicked_dest(dest)) return command_fail(*refused);
  (void)repo_flush_all(repo);
  auto bytes = export_db_csv_run(repo, db, std::nullopt);
  if (!bytes) return command_fail(bytes.error());
  std::ofstream out(std::filesystem::path(std::string(dest)), std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) return command_fail(utf8_lossy_bytewise(dest));
  return JsonValue();
}

CommandResult page_markdown_body(AccountCall& c) {
  std::optional<PageSpec> page = repo_page_tree(c.repo(), c.args.str("id"), false);
  if (!page) return command_fail("page not found");
  return JsonValue(page_markdown_text(*page, no_page_titles()));
}

CommandResult paste_blocks_body(CommandCall& c) {
  std::vector<BlockSpec> blocks;
  if (std::optional<std::string_view> html = c.args.opt_str("html"); html && !is_blank(*html)) {
    blocks = html_to_blocks(*html);
  }
  if (blocks.empty()) {
    MarkdownImportOptions options;
    blocks = markdown_to_blocks(c.args.str("text"), options);
  }
  return JsonValue(blocks_to_json(blocks));
}

}  // namespace

void register_io_commands(CommandRegistry& registry) {
  registry.add_account("import_files", import_files_body);
  registry.add_account("export_all", export_all_body);
  registry.add_account("export_page", export_page_body);
  registry.add_account("export_db_csv", export_db_csv_body);
  registry.add_account("page_markdown", page_markdown_body);
  registry.add("paste_blocks", paste_blocks_body);
}

}  // namespace vell
