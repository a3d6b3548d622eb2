/*
 * Answers questions about sibling apps and link actions by walking two fixed tables from the top
 * and comparing text exactly. Each app row points at one of the shared action lists above the
 * table, so whether an app serves an action is settled by its own list and not by the action
 * table. Nothing is written after initialisation, so the lookups need no lock. The pointers and
 * spans handed out refer to the tables themselves, and callers must not free them.
 */
#include "link/tables.hpp"

#include <array>

namespace vell {
namespace {

using namespace std::string_view_literals;

constexpr std::array kMailActions = {"mail.unread"sv, "mail.compose"sv, "app.open"sv};
constexpr std::array kCalendarActions = {"calendar.import_ics"sv, "calendar.create"sv,
                                         "calendar.respond"sv, "calendar.agenda"sv, "app.open"sv};
constexpr std::array kNoteActions = {
    "note.create"sv,      "note.pinned"sv,     "note.export"sv,        "note.search"sv,
    "note.sticky.list"sv, "note.sticky.put"sv, "note.sticky.delete"sv, "app.open"sv};
constexpr std::array kTalkActions = {"talk.share"sv, "app.open"sv};
constexpr std::array kOpenOnly = {"app.open"sv};
// An empty span, so app_serves finds nothing for these rows: "files" or "dock" refuses even
// "app.open".
constexpr std::span<const std::string_view> kNone;

constexpr std::optional<std::string_view> kNo;

// Row order is behaviour: app_index returns the position, so mail is 0, calendar 1 and meditate
// 16, and moving a row renumbers the ones after it. The size is spelled out, and with fewer rows
// than 17 the array would still compile, ending in blank rows whose empty id find_app("") would
// match.
const std::array<LinkApp, 17> kApps = {{
    {"mail", "Vell Mail", "azul", "mail", kMailActions, "com.tessaridge.app.mail",
     "vellmail.desktop", "com.tessaridge.Mail", "vellmail"},
    {"calendar", "Vell Calendar", "indigo", "calendar", kCalendarActions,
     "com.tessaridge.app.calendar", "com.tessaridge.calendar.desktop", kNo, "vellcal"},
    {"note", "Vell Note", "jade", "note", kNoteActions, "com.tessaridge.note", "vellnote.desktop",
     kNo, "vellnote"},
    {"talk", "Vell Talk", "magenta", "chat", kTalkActions, "com.tessaridge.app.talk",
     "com.tessaridge.talk.desktop", kNo, "velltalk"},
    {"pass", "Vell Pass", "petroleo", "shield", kOpenOnly, "com.tessaridge.app.pass",
     "com.tessaridge.pass.desktop", kNo, kNo},
    {"docs", "Vell Docs", "cielo", "page", kOpenOnly, "com.tessaridge.app.docs",
     "com.tessaridge.docs.desktop", kNo, kNo},
    {"files", "Vell Files", "ambar", "folder", kNone, "com.tessaridge.app.files", kNo, kNo, kNo},
    {"desk", "Vell Desk", "cielo", "monitor", kOpenOnly, "com.tessaridge.app.desk",
     "com.tessaridge.desk.desktop", kNo, "velldesk"},
    {"dock", "Vell Dock", "azul", "dock", kNone, kNo, "com.tessaridge.dock.desktop", kNo, kNo},
    {"music", "Vell Music", "coral", "wave", kOpenOnly, "com.tessaridge.app.music",
     "com.tessaridge.music.desktop", kNo, kNo},
    {"terminal", "Vell Terminal", "jade", "terminal", kNone, "com.tessaridge.app.terminal", kNo,
     kNo, kNo},
    {"scan", "Vell Scan", "petroleo", "scan", kNone, "com.tessaridge.scan", kNo, kNo, kNo},
    {"photos", "Vell Photos", "magenta", "image", kNone, "com.tessaridge.photos", kNo, kNo, kNo},
    {"recorder", "Vell Recorder", "coral", "mic", kNone, "com.tessaridge.recorder", kNo, kNo,
     "vellrec"},
    {"weather", "Vell Weather", "cielo", "sun", kNone, "com.tessaridge.app.weather", kNo, kNo, kNo},
    {"sleep", "Vell Sleep", "indigo", "moon", kNone, "com.tessaridge.sleep", kNo, kNo, kNo},
    {"meditate", "Vell Meditate", "jade", "lotus", kNone, "com.tessaridge.app.meditate", kNo, kNo,
     kNo},
}};

// The "*" on app.open does not make it universal; an app still has to list it. The count is fixed
// here too, so adding a row means raising 15.
constexpr std::array<LinkAction, 15> kActions = {{
    {"note.create", "note", LinkActionKind::deliver},
    {"note.pinned", "note", LinkActionKind::read},
    {"note.search", "note", LinkActionKind::read},
    {"note.export", "note", LinkActionKind::read},
    {"note.sticky.list", "note", LinkActionKind::read},
    {"note.sticky.put", "note", LinkActionKind::write},
    {"note.sticky.delete", "note", LinkActionKind::write},
    {"calendar.import_ics", "calendar", LinkActionKind::deliver},
    {"calendar.create", "calendar", LinkActionKind::deliver},
    {"calendar.respond", "calendar", LinkActionKind::write},
    {"calendar.agenda", "calendar", LinkActionKind::read},
    {"mail.unread", "mail", LinkActionKind::read},
    {"mail.compose", "mail", LinkActionKind::deliver},
    {"talk.share", "talk", LinkActionKind::deliver},
    {"app.open", "*", LinkActionKind::deliver},
}};

}  // namespace

std::span<const LinkApp> link_apps() { return kApps; }
std::span<const LinkAction> link_actions() { return kActions; }

const LinkApp* find_app(std::string_view id) {
  for (const LinkApp& app : kApps) {
    // The address is that of the table row, not of a loop copy, so it stays valid after the
    // return.
    if (app.id == id) return &app;
  }
  return nullptr;
}

const LinkApp* find_app_by_any_id(std::string_view id) {
  for (const LinkApp& app : kApps) {
    // The app_id test comes first because some rows, such as dock, have none to dereference. The
    // Flatpak id is not compared: "com.tessaridge.app.mail" finds mail, "com.tessaridge.Mail"
    // finds nothing.
    if (app.id == id || (app.app_id && *app.app_id == id)) return &app;
  }
  return nullptr;
}

const LinkAction* find_action(std::string_view name) {
  for (const LinkAction& action : kActions) {
    if (action.name == name) return &action;
  }
  return nullptr;
}

std::optional<size_t> app_index(std::string_view id) {
  for (size_t i = 0; i < kApps.size(); ++i) {
    if (kApps[i].id == id) return i;
  }
  return std::nullopt;
}

bool app_serves(const LinkApp& app, std::string_view action) {
  for (std::string_view served : app.actions) {
    if (served == action) return true;
  }
  return false;
}

}  // namespace vell
