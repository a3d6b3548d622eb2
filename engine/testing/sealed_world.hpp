// One user with two devices and a few document keys, for the tests that seal changes and
// snapshots and open them again: alice's phone signs, her laptop is the other device, bob is a
// second user with no pin.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/change.hpp"
#include "engine/crypto/sealed.hpp"

namespace vell::testing {

inline std::vector<uint8_t> bytes32(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

struct SealedWorld {
  UserKeys alice = *user_keys_derive(bytes32(0xa1), "alice");
  UserKeys bob = *user_keys_derive(bytes32(0xb0), "bob");
  Ed25519SigningKey phone_key = *ed25519_from_seed(bytes32(0x10));
  Ed25519SigningKey laptop_key = *ed25519_from_seed(bytes32(0x20));
  DeviceSigner phone{*sign_device_cert(alice, "phone", phone_key.public_key(), "Phone", "linux", 1),
                     phone_key};
  DeviceSigner laptop{
      *sign_device_cert(alice, "laptop", laptop_key.public_key(), "Laptop \"L\"", "linux", 2),
      laptop_key};
  // Raw document keys by (document, version); a test adds or drops entries to shape its case.
  std::map<std::pair<std::string, uint64_t>, std::vector<uint8_t>> dks{
      {{"doc-a", 1}, bytes32(0xd1)}, {{"doc-a", 2}, bytes32(0xd2)}, {{"doc-b", 1}, bytes32(0xd3)}};

  // Only alice is pinned.
  PinnedKeyLookup pinned() const {
    return [this](std::string_view user) -> std::optional<std::string> {
      if (user == "alice") return b64_encode(alice.signing_key.public_key());
      return std::nullopt;
    };
  }
  DocKeyLookup keys() const {
    return [this](std::string_view doc, uint64_t v) -> std::optional<DocKeys> {
      auto it = dks.find({std::string(doc), v});
      if (it == dks.end()) return std::nullopt;
      return *doc_keys_derive(doc, v, it->second);
    };
  }
};

// One set and four inserted characters, by a fixed actor at counter 40.
inline DocChange sample_sealed_change() {
  DocChange c;
  c.actor = 0x00ab00cd00ef0012ull;
  c.ctr = 40;
  c.lamport = 7;
  c.ops.push_back(DocOp{OpSet{{"m", "icon"}, "x"}});
  c.ops.push_back(DocOp{OpIns{{"title"}, std::nullopt, Side::R, "hola", std::nullopt}});
  return c;
}

}  // namespace vell::testing
