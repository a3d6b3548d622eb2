/*
 * Pins the fixed tables of apps and actions and the wording of link errors. Lookups by short id,
 * reverse-DNS id and action name are compared with the table entries themselves, then the entries
 * are read for serving, scheme, kind and bus name. The last test gives the code and the display
 * text of errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "link/error.hpp"
#include "link/folder.hpp"
#include "link/tables.hpp"

namespace vell {
namespace {

TEST(LinkTables, EveryAppAndActionIsFoundByItsExactName) {
  ASSERT_EQ(link_apps().size(), 17u);
  ASSERT_EQ(link_actions().size(), 15u);
  for (size_t i = 0; i < link_apps().size(); ++i) {
    // Addresses are compared, not contents: a lookup has to return the entry inside the table, so
    // link_apps() must hand out the same storage on each call.
    EXPECT_EQ(find_app(link_apps()[i].id), &link_apps()[i]);
    EXPECT_EQ(app_index(link_apps()[i].id), i);
  }
  for (const LinkAction& action : link_actions()) EXPECT_EQ(find_action(action.name), &action);
  for (const char* miss : {"Mail", "mail ", "com.tessaridge.app.mail", "", "Note"}) {
    EXPECT_EQ(find_app(miss), nullptr) << miss;
    EXPECT_FALSE(app_index(miss).has_value()) << miss;
  }
  // This is the beginning of note.sticky.put and note.sticky.delete, and a partial name must not
  // match.
  EXPECT_EQ(find_action("note.sticky"), nullptr);
  EXPECT_EQ(find_action("app.open "), nullptr);
  // Positions are pinned as well as names, so inserting or reordering apps breaks this test;
  // meditate, at 16, is the last of 17.
  EXPECT_EQ(app_index("mail"), 0u);
  EXPECT_EQ(app_index("note"), 2u);
  EXPECT_EQ(app_index("meditate"), 16u);
}

// One reverse-DNS id has an app segment and the other doesn't, so cutting off a fixed prefix would
// not find both. dock has no such id and is still found by its short one.
TEST(LinkTables, ReverseDnsIdsNameTheirAppAndDockHasNone) {
  EXPECT_EQ(find_app_by_any_id("com.tessaridge.app.mail"), find_app("mail"));
  EXPECT_EQ(find_app_by_any_id("com.tessaridge.note"), find_app("note"));
  EXPECT_EQ(find_app_by_any_id("dock"), find_app("dock"));
  EXPECT_FALSE(find_app("dock")->app_id.has_value());
}

// Names are gathered in table order, so the order is checked too. A scheme and app.open are
// independent: recorder has a scheme without serving it, and pass serves it without a scheme.
TEST(LinkTables, AppOpenIsServedByTheEightAppsThatListIt) {
  std::string serving;
  std::string schemes;
  for (const LinkApp& app : link_apps()) {
    if (app_serves(app, "app.open")) serving += std::string(app.id) + " ";
    if (app.scheme) schemes += std::string(app.id) + " ";
  }
  EXPECT_EQ(serving, "mail calendar note talk pass docs desk music ");
  EXPECT_EQ(schemes, "mail calendar note talk desk recorder ");
  EXPECT_EQ(find_action("mail.unread")->kind, LinkActionKind::read);
  EXPECT_EQ(find_action("note.sticky.put")->kind, LinkActionKind::write);
  EXPECT_EQ(find_action("app.open")->kind, LinkActionKind::deliver);
}

TEST(LinkTables, BusNamesUpperCaseTheFirstLetter) {
  EXPECT_EQ(app_bus_name(*find_app("note")), "com.tessaridge.Note1");
  EXPECT_EQ(app_bus_name(*find_app("calendar")), "com.tessaridge.Calendar1");
}

// bad_id and disabled have fixed texts; the other kinds put their detail or number into the text.
TEST(LinkErrors, CodesAndTexts) {
  struct Case {
    LinkError error;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {LinkError::too_big(262145), "too_big", "mensaje demasiado grande (262145 bytes)"},
      {LinkError::of(LinkErrorKind::bad_json, "x"), "bad_json", "JSON no válido: x"},
      {LinkError::unsupported_version(0), "unsupported_version",
       "versión del contrato no soportada: 0"},
      {LinkError::of(LinkErrorKind::bad_id), "bad_id", "id no válido"},
      {LinkError::of(LinkErrorKind::unknown_app, "x"), "unknown_app", "app desconocida: x"},
      {LinkError::of(LinkErrorKind::unknown_action, "x"), "unknown_action",
       "acción desconocida: x"},
      {LinkError::of(LinkErrorKind::not_served, "x"), "not_served", "la app no atiende x"},
      {LinkError::of(LinkErrorKind::bad_payload, "title vacío o demasiado largo"), "bad_payload",
       "payload no válido: title vacío o demasiado largo"},
      {LinkError::of(LinkErrorKind::denied, "x"), "denied", "denegado: x"},
      {LinkError::of(LinkErrorKind::not_installed, "x"), "not_installed", "no instalada: x"},
      {LinkError::of(LinkErrorKind::disabled), "disabled", "apagado en la app"},
      {LinkError::of(LinkErrorKind::transport, "x"), "transport", "transporte: x"},
      {LinkError::of(LinkErrorKind::io, "x"), "io", "E/S: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_error_code(c.error), c.code);
    EXPECT_EQ(link_error_display(c.error), c.text);
  }
}

}  // namespace
}  // namespace vell
