// Public usernames: how a typed name is brought to its normal form, and which names may be
// claimed. A claimable name is 3 to 20 bytes of "a"-"z", "0"-"9", "_" and ".", beginning and
// ending with a letter or digit, without "..", and not one of the reserved names (nor holding
// the product's own names anywhere), so that no user can pass for staff or for the app.
//
// Only ASCII can pass: a name with look-alike letters from other scripts, full-width forms or
// any other non-ASCII character is invalid, so two claimable names never render alike through
// Unicode tricks. Normalising does not fold such characters: it would let one typed text stand
// for several stored names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Surrounding Unicode white space removed, then every leading "@", then "A"-"Z" lowered;
// every other character kept as typed. Text that is not valid UTF-8 is not trimmed (it can
// never validate).
std::string normalize_username(std::string_view typed);

// None when the (already normalised) name may be claimed, else "username_invalid" or
// "username_reserved". Never changes case: an upper-case letter is invalid. A reserved name
// that is otherwise invalid is reported as invalid.
std::optional<std::string> validate_username(std::string_view name);

}  // namespace vell
