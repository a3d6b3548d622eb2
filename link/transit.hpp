// The transit folder ("link" in the link data folder), through which sibling apps hand each
// other message files and attachments; the launch of an app with a message file; and the one
// entry through which every incoming message text is served.
//
// Paths named by other programs are checked to lie inside the folder and then opened without
// following any symbolic link on the way (a component swapped for a link after the check is
// refused), and the descriptor checked is the one read. The folder itself, and each sub-folder,
// must be a real folder of this user: one that is a link or someone else's is never written,
// changed or cleaned.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "link/error.hpp"
#include "link/folder.hpp"
#include "link/message.hpp"
#include "link/tables.hpp"

namespace vell {

// The application's handler of incoming messages; called from several threads at once.
class LinkHandler {
 public:
  virtual ~LinkHandler() = default;
  virtual Reply handle(const Message& message, const LinkCaller& caller) = 0;
};

inline constexpr std::chrono::seconds kTransitMaxAge{86'400};

// Created with its parents and set to 0700 on every call.
std::expected<std::filesystem::path, LinkError> transit_dir();
// `sub` "" is the folder itself; no ".", "/" or "\" in it. Replaces a file of that name.
std::expected<std::filesystem::path, LinkError> put_file_in_transit(std::string_view sub,
                                                                    std::string_view name,
                                                                    std::string_view bytes);
// Exclusive creation, no final link followed, 0600.
std::expected<void, LinkError> write_new_file(const std::filesystem::path& path,
                                              std::string_view bytes);
std::expected<std::filesystem::path, LinkError> write_message_file(const Message& message);
bool in_transit_dir(const std::filesystem::path& path);
// Read, deleted, then parsed.
std::expected<Message, LinkError> read_link_file(const std::filesystem::path& path);
std::expected<std::string, LinkError> read_transit_attachment(const std::filesystem::path& path);
// Removes entries whose own modification time is more than `max_age` ago; never follows a link.
void clean_transit_dir(std::chrono::seconds max_age);
// Clock injectable for tests.
void clean_transit_dir(std::chrono::seconds max_age, std::chrono::system_clock::time_point now);
// Writes the message file and starts the manifest's program with "--link" and its path.
std::expected<void, LinkError> launch_with_link(const Manifest& manifest, const Message& message);

// Every failure becomes an error reply.
Reply handle_incoming_message(const LinkApp& app, std::string_view text, const LinkCaller& caller,
                              LinkHandler& handler);

}  // namespace vell
