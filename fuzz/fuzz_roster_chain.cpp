// Roster chains the replay must never accept: a chain of signed entries with one field of one
// entry changed to what the fuzzer chooses, and chains read from the fuzzer's JSON. Whatever
// is accepted must be, entry by entry, a beginning of the chain the fixed users signed: nobody
// but them can sign, and every signed byte is covered by a signature or a link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/record.hpp"
#include "engine/proto/canonical.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/roster_chain.hpp"

namespace {

using namespace vell;

struct Fixed {
  UserKeys owner = *user_keys_derive(std::vector<uint8_t>(32, 0x41), "u0");
  UserKeys admin = *user_keys_derive(std::vector<uint8_t>(32, 0x42), "u1");
  UserKeys guest = *user_keys_derive(std::vector<uint8_t>(32, 0x43), "u2");
  std::vector<RosterEntryDto> chain;
  std::vector<std::string> hashes;

  Fixed() {
    chain.push_back(build_genesis_roster_entry(owner, "sp", 10, 0, std::nullopt));
    add(owner, {"add", "u1", "admin", 20, 0, {}, {}, {}});
    InvitePackage package;
    package.space = "sp";
    CreatedInvite inv = create_invite_record(
        admin, {"inv-1", "sp", std::nullopt, "editor", 1000, 2, std::nullopt}, package,
        *invite_keys_derive(std::vector<uint8_t>(32, 0x17)));
    RosterEntryFields self{"add", "u2", "editor", 30, 0, inv.record,
                           sign_invite_accept(inv.keys, guest), std::string("profile")};
    chain.push_back(build_signed_roster_entry(guest, chain.back().n, "sp",
                                              roster_entry_hash(chain.back()), self));
    add(owner, {"rotate", "u0", std::nullopt, 40, 1, {}, {}, {}});
    add(admin, {"role", "u2", "reader", 50, 1, {}, {}, {}});
    add(guest, {"remove", "u2", std::nullopt, 60, 1, {}, {}, {}});
    for (const RosterEntryDto& e : chain) hashes.push_back(roster_entry_hash(e));
  }
  void add(const UserKeys& by, RosterEntryFields f) {
    chain.push_back(
        build_signed_roster_entry(by, chain.back().n, "sp", roster_entry_hash(chain.back()), f));
  }
  RosterKeyLookup lookup() const {
    return [this](std::string_view u) -> std::vector<std::string> {
      for (const UserKeys* k : {&owner, &admin, &guest})
        if (k->user_id == u) return {b64_encode(k->signing_key.public_key())};
      return {};
    };
  }
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

void check(const Fixed& f, const std::vector<RosterEntryDto>& entries) {
  auto r = validate_roster_chain("sp", entries, f.lookup());
  if (!r) return;
  if (entries.size() > f.chain.size()) std::abort();
  for (size_t i = 0; i < entries.size(); ++i)
    if (roster_entry_hash(entries[i]) != f.hashes[i]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Fixed& f = fixed();
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  if (data[0] % 2 == 0) {  // a chain read from the fuzzer's JSON
    auto read = from_json_text<std::vector<RosterEntryDto>>(text);
    if (read) check(f, *read);
    return 0;
  }
  std::vector<RosterEntryDto> entries = f.chain;
  RosterEntryDto& e = entries[data[1] % entries.size()];
  const std::string value(text);
  const int64_t number = static_cast<int64_t>(std::strtoll(value.c_str(), nullptr, 10));
  switch (data[2] % 16) {
    case 0: e.space = value; break;
    case 1: e.n = number; break;
    case 2: e.prev = value; break;
    case 3: e.type = value; break;
    case 4: e.target = value; break;
    case 5: e.role = value; break;
    case 6: e.by = value; break;
    case 7: e.t = number; break;
    case 8: e.epoch = number; break;
    case 9: e.profile = value; break;
    case 10: e.sig = value; break;
    case 11: e.invite_sig = value; break;
    case 12: if (e.invite) e.invite->expires = number; break;
    case 13: if (e.invite) e.invite->by = value; break;
    case 14: e.v = number; break;
    default: entries.resize(data[1] % (entries.size() + 1)); break;
  }
  check(f, entries);
  return 0;
}
