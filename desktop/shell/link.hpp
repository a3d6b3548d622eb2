// This application's end of the inter-app link: the process-wide cell with the application
// (its shell, weakly, and its state), the link start-up (the manifest, the clean-up of the
// transit folder, the link service on the session bus), the change signals the dock listens
// for, the "--link" message file of a launch, and the short-lived thread of each outgoing
// exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/state.hpp"
#include "desktop/threads/ws_events.hpp"
#include "link/error.hpp"
#include "link/message.hpp"
#include "link/tables.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace vell {

inline constexpr std::string_view kLinkLogTarget = "vellnote::desktop::shell::link";
// This application in the table of sibling apps, and what its manifest announces: the actions
// its entry serves, in the table's order.
inline const LinkApp& kLinkApp = *find_app("note");
inline const std::string_view kLinkAppId = kLinkApp.id;
inline const std::span<const std::string_view> kLinkActions = kLinkApp.actions;
inline constexpr std::string_view kLinkAppVersion = "1.0.12";
// Hand-over files older than this are removed at start.
inline constexpr long kLinkTransitMaxAgeSeconds = 86'400;
// "note.sticky" waits this long after the last qualifying change.
inline constexpr auto kStickySignalQuiet = std::chrono::milliseconds(500);

// What link code reaches once start-up has filled the cell.
struct LinkContext {
  AppHandle app;  // empty once the shell is gone
  SharedAppState state;
};

// The cell is set once for the life of the process; a later call is ignored. It keeps the
// shell only weakly, so it never outlives the event loop.
void set_link_context(const AppHandle& app, SharedAppState state);
// None before start-up.
std::optional<LinkContext> link_context();
// Tests only: empties the cell and the service slot's record of a connection.
void forget_link_context_for_tests();

// The link service's connection, once serving; null before and without service.
GDBusConnection* link_connection();
bool link_service_running();
// Connects to the session bus (or `bus_address`), claims "com.tessaridge.Note1" and serves the
// link object; its log says which. The connection is kept for the life of the process.
void start_link_service(std::shared_ptr<Runtime> runtime,
                        std::optional<std::string> bus_address = std::nullopt);

// The set-up step's link start-up: the cell, the manifest ("link: manifiesto {}" or WARN
// "link: sin manifiesto ({})"), the transit folder's clean-up and the service, started on the
// state's runtime.
void link_startup(const AppHandle& app, SharedAppState state);

// A launch's "--link" file: read, deleted and served as a message from an unverified caller.
void serve_link_file(const AppHandle& app, std::string_view path);

// "note.pinned" at once (nothing without service).
void notify_pinned_changed();
// Raised once for every qualifying sticky change.
std::atomic<uint64_t>& sticky_generation();
// After the quiet time, "note.sticky" when no later change came.
boost::asio::awaitable<void> notify_sticky_changed(uint64_t generation);
// What the workspace-change events thread needs for the dock's sticky notes.
StickyServices link_sticky_services();

// One outgoing exchange on a thread of its own with a runtime of its own, waited for: the
// exchange's reply or link error, or the text of what kept it from running ("link: hilo
// caído" when its thread failed).
using LinkCallOutcome = std::expected<Reply, LinkError>;
std::expected<LinkCallOutcome, std::string> run_link_call(std::string app, Message message);

}  // namespace vell
