// The account's local key: the 32-byte AES-256 key that seals what workspace.db keeps secret.
// The desktop keyring holds it, or the key file beside the database.
#pragma once

#include <array>
#include <cstdint>

namespace vell {

using LocalKey = std::array<uint8_t, 32>;

}  // namespace vell
