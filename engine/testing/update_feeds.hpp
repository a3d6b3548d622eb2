// Update feeds as the maker would sign them, for the tests and benchmarks of the updater: a
// signer with a key of its own or with the committed test key (tests/keys), which test builds
// take as their key "n1", and the digests the payload carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/crypto/primitives.hpp"
#include "engine/update/feed.hpp"

namespace vell::testing {

// The SHA-256 of `data` in hexadecimal, lower case unless `upper`.
std::string sha256_hex_of(std::string_view data, bool upper = false);

struct FeedSigner {
  Ed25519SigningKey key = ed25519_key_new();
  // The key table that trusts this signer under "n1".
  UpdateKeyTable keys() const;
  // The envelope of `payload` with `urls` (JSON text) outside the signature.
  std::string envelope(std::string_view payload, std::string_view urls) const;
};

// The signer of the committed test key, whose public half builds with VELL_AUTOMATION take as
// "n1"; none when tests/keys cannot be read.
std::optional<FeedSigner> test_key_signer();
// The committed test key's public half as the build table holds it.
std::string test_key_public();

// A payload offering `package` for "appimage" and "deb" as version `version`, with English and
// Spanish notes and a release page.
std::string feed_payload(std::string_view version, std::string_view package,
                         bool upper_digest = true);

}  // namespace vell::testing
