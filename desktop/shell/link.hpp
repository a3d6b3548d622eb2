// The desktop side of the inter-app link as the shell reaches it: the process-wide cell that
// holds the application handle, the start-up of the link (this application's manifest, the
// clean-up of the transit folder, the link service), the dock's sticky-note check of the
// workspace-change events, and the "--link" message file of a launch.
//
// The application's own link service does not exist in this build yet, so every step reports
// the link as switched off (the code name "disabled"): no manifest is written, no service
// answers on the bus, no sticky-note announcement is ever due, and a "--link" file is refused
// and left where it is for the sibling app's own clean-up.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/shell/app_handle.hpp"
#include "desktop/threads/ws_events.hpp"
#include "link/tables.hpp"

namespace vell {

class Runtime;

inline constexpr std::string_view kLinkLogTarget = "vellnote::desktop::shell::link";
// This application in the table of sibling apps, and what its manifest announces: the actions
// its entry serves, in the table's order.
inline const LinkApp& kLinkApp = *find_app("note");
inline const std::string_view kLinkAppId = kLinkApp.id;
inline const std::span<const std::string_view> kLinkActions = kLinkApp.actions;
// Hand-over files older than this are removed at start.
inline constexpr long kLinkTransitMaxAgeSeconds = 86'400;
// The code name of every link failure of this build.
inline constexpr std::string_view kLinkDisabled = "disabled";

// The cell is set once for the life of the process; a later handle is dropped. It keeps the
// shell only weakly, so it never outlives the event loop.
void set_link_app_handle(const AppHandle& app);
// The handle, while the shell exists.
AppHandle link_app_handle();

// Whether the application's own link service answers on the session bus.
bool link_service_running();
// The service task: reports that it cannot run here, and ends.
boost::asio::awaitable<void> start_link_service();

// The setup step's link start-up: the cell, the manifest (WARN "link: sin manifiesto ({})"),
// the transit folder and the service task on `runtime` (none: no task).
void link_startup(const AppHandle& app, Runtime* runtime);

// Phase 1 of a launch's "--link" file: WARN "link: --link rechazado ({})".
void serve_link_file(const AppHandle& app, std::string_view path);

// What the workspace-change events thread asks of the dock integration: no account has a
// sticky-notes root, so nothing is ever announced.
StickyServices link_sticky_services();

}  // namespace vell
