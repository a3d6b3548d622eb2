// Adopting the local workspace into an account.
#include "engine/repo/adopt.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "crdt/ids.hpp"
#include "crdt/path.hpp"
#include "crdt/views.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

// The non-null registers that `keep` accepts, in path order: a fixed order keeps the carried
// writes, and so their outbox rows, reproducible.
template <class Keep>
RegisterEntries live_registers(const DocState& state, Keep keep) {
  RegisterEntries out;
  for (const auto& [path, reg] : state.registers) {
    if (!reg.value.is_null() && keep(path)) out.emplace_back(path, reg.value);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first.segments() < b.first.segments(); });
  return out;
}

// What `collect` takes of the open editor or the stored document; none from a document without
// a state. A stored state that does not decode is an error, never an empty document: the
// adoption deletes the documents it carries from.
template <class Collect>
std::expected<RegisterEntries, std::string> carried_registers(Repo& repo, const std::string& id,
                                                              Collect collect) {
  if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
    return collect(open->second.editor.doc);
  }
  auto checked_out = repo_checkout_doc(repo, id);
  if (!checked_out) return std::unexpected(std::move(checked_out.error()));
  if (!*checked_out) return RegisterEntries{};
  RegisterEntries out = collect(**checked_out);
  repo_checkin_doc(repo, id, std::move(**checked_out));
  return out;
}

// `carried`: the registers of the old user document, read before anything changed.
std::expected<void, std::string> adopt_user(Repo& repo, const std::string& user_id,
                                            const RegisterEntries& carried) {
  const std::string old_doc = repo_user_doc_id(repo);
  repo.user_id = user_id;
  kv_set(repo.conn, "user_id", user_id);
  repo.user_state.reset();
  if (!carried.empty()) {
    const std::string new_doc = repo_user_doc_id(repo);
    DocTarget target{new_doc, repo.personal_space, "user", /*create=*/true, std::nullopt};
    auto edited = repo_edit_doc(repo, target, [&](PageEditor& editor) {
      // What the account already holds wins over the local value.
      for (const auto& [path, value] : carried) {
        if (!reg_get(editor.doc, path)) editor_set(editor, path, value);
      }
    });
    if (!edited) return edited;
  }
  if (repo_doc_row(repo, old_doc)) {
    if (auto deleted = repo_delete_doc(repo, old_doc, /*tombstone=*/false); !deleted) {
      return deleted;
    }
  }
  return {};
}

struct ListedDoc {
  std::string id;
  std::string kind;
  bool has_state = false;
};

std::expected<void, std::string> move_rows(Repo& repo, const std::vector<ListedDoc>& docs,
                                           const std::string& old_space,
                                           const std::string& new_space) {
  // One savepoint: a failure leaves every document in the old space, never half of them.
  auto sp = Savepoint::begin(repo.conn, "w");
  if (!sp) return db_fail(sp.error());
  for (const ListedDoc& doc : docs) {
    if (doc.id == old_space) continue;
    if (auto r = repo.conn.run("UPDATE doc SET space_id = ?1, key_ver = 0 WHERE id = ?2", new_space,
                               doc.id);
        !r) {
      return db_fail(r.error());
    }
    if (auto r =
            repo.conn.run("UPDATE outbox SET space_id = ?1 WHERE doc_id = ?2", new_space, doc.id);
        !r) {
      return db_fail(r.error());
    }
    if (doc.kind == "page") {
      if (auto r = repo.conn.run("UPDATE page SET space_id = ?1 WHERE id = ?2", new_space, doc.id);
          !r) {
        return db_fail(r.error());
      }
    }
  }
  if (auto r = sp->commit(); !r) return db_fail(r.error());

  for (const ListedDoc& doc : docs) {
    if (doc.id == old_space || doc.kind != "page") continue;
    auto indexed = repo.page_index.by_id.find(doc.id);
    if (indexed == repo.page_index.by_id.end()) continue;
    PageMeta meta = indexed->second;
    meta.space_id = new_space;
    index_upsert(repo.page_index, std::move(meta));
  }
  return {};
}

// `space_fields`: the space fields of the old space document, read before anything changed.
std::expected<void, std::string> adopt_space(Repo& repo, const std::string& new_space,
                                             const RegisterEntries& space_fields) {
  const std::string old_space = repo.personal_space;

  std::vector<ListedDoc> docs;
  {
    auto stmt =
        repo.conn.prepare("SELECT id, kind, state IS NOT NULL FROM doc WHERE space_id = ?1");
    if (!stmt) return db_fail(stmt.error());
    if (auto b = stmt->bind_text(1, old_space); !b) return db_fail(b.error());
    while (true) {
      auto step = stmt->step();
      if (!step) return db_fail(step.error());
      if (*step == Step::Done) break;
      docs.push_back(ListedDoc{std::string(stmt->column_text(0)), std::string(stmt->column_text(1)),
                               stmt->column_int64(2) != 0});
    }
  }
  // Decided from the stored documents, not from the page index, which leaves out pages whose
  // rows do not read: a page with content is moved, never deleted.
  const bool has_pages = std::any_of(
      docs.begin(), docs.end(), [](const ListedDoc& d) { return d.kind == "page" && d.has_state; });

  if (has_pages) {
    if (auto moved = move_rows(repo, docs, old_space, new_space); !moved) return moved;

    std::vector<std::string> roots;
    for (const auto& [id, meta] : repo.page_index.by_id) {
      if (meta.space_id == new_space && meta.parent_kind == ParentKind::Space &&
          meta.parent_id == old_space) {
        roots.push_back(id);
      }
    }
    std::sort(roots.begin(), roots.end());
    const JsonValue parent(parent_ref_json(ParentRef{ParentKind::Space, new_space}));
    const ContainerPath parent_path = crdt_path2("m", "parent");
    for (const std::string& id : roots) {
      DocTarget target{id, {}, "page", /*create=*/false, std::nullopt};
      auto edited = repo_edit_doc(
          repo, target, [&](PageEditor& editor) { editor_set(editor, parent_path, parent); });
      if (!edited) return edited;
    }

    if (!space_fields.empty()) {
      if (auto r = repo.conn.run("INSERT OR IGNORE INTO space(id, kind, role, epoch) VALUES (?1, "
                                 "'personal', 'owner', 0)",
                                 new_space);
          !r) {
        return db_fail(r.error());
      }
      if (auto set = repo_set_space_registers(repo, new_space, space_fields); !set) return set;
    }
  } else {
    for (const ListedDoc& doc : docs) {
      if (doc.kind != "page" || doc.has_state) continue;
      if (auto deleted = repo_delete_doc(repo, doc.id, /*tombstone=*/false); !deleted) {
        return deleted;
      }
    }
  }

  if (repo_doc_row(repo, old_space)) {
    if (auto deleted = repo_delete_doc(repo, old_space, /*tombstone=*/false); !deleted) {
      return deleted;
    }
  }
  if (auto r = repo.conn.run("DELETE FROM space WHERE id = ?1", old_space); !r) {
    return db_fail(r.error());
  }
  repo.personal_space = new_space;
  kv_set(repo.conn, "personal_space", new_space);
  return {};
}

}  // namespace

RegisterEntries workspace_entry_registers(const DocState& state) {
  return live_registers(state, [](const ContainerPath& path) {
    if (path.size() != 2) return false;
    const std::string& head = path[0];
    return head == "s" || head == "tpl" || head == "tagdef";
  });
}

std::expected<void, std::string> repo_adopt_into_account(Repo& repo,
                                                         std::string_view personal_space_id,
                                                         std::string_view user_id) {
  // Copies: the arguments may point into the repository's own fields.
  const std::string space(personal_space_id);
  const std::string user(user_id);
  repo_ensure_page_index(repo);

  // Both documents that the adoption deletes are read first: one that does not decode stops it
  // before anything changed.
  std::optional<RegisterEntries> user_registers;
  if (user != repo.user_id) {
    auto carried = carried_registers(repo, repo_user_doc_id(repo), [](const DocState& state) {
      return live_registers(state, [](const ContainerPath&) { return true; });
    });
    if (!carried) return std::unexpected(std::move(carried.error()));
    user_registers = std::move(*carried);
  }
  std::optional<RegisterEntries> space_fields;
  if (space != repo.personal_space) {
    auto carried = carried_registers(repo, repo.personal_space, workspace_entry_registers);
    if (!carried) return std::unexpected(std::move(carried.error()));
    space_fields = std::move(*carried);
  }

  if (user_registers) {
    if (auto adopted = adopt_user(repo, user, *user_registers); !adopted) return adopted;
  }
  if (space_fields) {
    if (auto adopted = adopt_space(repo, space, *space_fields); !adopted) return adopted;
  }

  if (auto r =
          repo.conn.run("INSERT OR IGNORE INTO space(id, kind, role, epoch) VALUES (?1, ?2, ?3, 0)",
                        space, "personal", "owner");
      !r) {
    return db_fail(r.error());
  }
  const std::string user_doc = repo_user_doc_id(repo);
  if (!repo_doc_row(repo, user_doc)) {
    auto r = repo.conn.run("INSERT INTO doc(id, space_id, kind, key_ver) VALUES (?1, ?2, ?3, 0)",
                           user_doc, space, "user");
    if (!r) return db_fail(r.error());
  }
  repo_note_change(repo, RepoChange::tree());
  return {};
}

}  // namespace vell
