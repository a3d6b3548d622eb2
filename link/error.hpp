// The one error type of the link library: thirteen kinds, each with a code that travels in a
// reply's error body and a Spanish text for people.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vell {

enum class LinkErrorKind : uint8_t {
  too_big,              // a byte count
  bad_json,             // a text
  unsupported_version,  // a version
  bad_id,
  unknown_app,     // an app name
  unknown_action,  // an action name
  not_served,      // an action name
  bad_payload,     // a text
  denied,          // a text
  not_installed,   // an app name
  disabled,
  transport,  // a text
  io,         // a text
};

struct LinkError {
  LinkErrorKind kind;
  // The carried value: a text, or a number in decimal; empty for bad_id and disabled.
  std::string detail;

  static LinkError too_big(uint64_t bytes);
  static LinkError unsupported_version(uint64_t version);
  static LinkError of(LinkErrorKind kind, std::string detail = {});

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

std::string_view link_error_code(const LinkError& error);
std::string link_error_display(const LinkError& error);

// `io` carrying the system's text of the failure.
LinkError io_error(std::error_code error);
LinkError io_error_errno(int err);

}  // namespace vell
