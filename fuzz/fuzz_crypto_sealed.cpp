// Sealed input under fixed keys: changes and snapshots (as received, and with a body of the
// fuzzer's choosing sealed and signed correctly, so inflation and decoding are reached),
// sealed boxes, blob chunks and invitation code packages. Every opener answers a value or an
// error, never a crash, and a change it opens carries the counters its header names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/crypto/blobs.hpp"
#include "engine/crypto/sealed.hpp"

namespace {

using namespace vell;

struct Fixed {
  UserKeys user = *user_keys_derive(std::vector<uint8_t>(32, 0xa1), "alice");
  Ed25519SigningKey device = *ed25519_from_seed(std::vector<uint8_t>(32, 0x10));
  DeviceCert cert = *sign_device_cert(user, "phone", device.public_key(), "Phone", "linux", 1);
  DocKeys doc = *doc_keys_derive("doc-a", 1, std::vector<uint8_t>(32, 0xd1));
  InviteCodeKeys code = *invite_code_keys_with("ABCDEFGH", 1, 8);
  PinnedKeyLookup pinned = [this](std::string_view u) -> std::optional<std::string> {
    if (u == "alice") return b64_encode(user.signing_key.public_key());
    return std::nullopt;
  };
  DocKeyLookup keys = [this](std::string_view d, uint64_t v) -> std::optional<DocKeys> {
    if (d == "doc-a" && v == 1) return doc;
    return std::nullopt;
  };
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

std::string sealed_and_signed(const Fixed& f, std::string_view aad_label, std::string_view header,
                              ByteView body) {
  const auto sealed = aes_gcm_seal(f.doc.change_key, deflate_bytes(body),
                                   bytes_of(std::string(aad_label) + std::string(header)),
                                   std::vector<uint8_t>(12, 7));
  return b64_encode(sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixed& f = fixed();
  const uint8_t mode = data[0] % 6;
  const ByteView rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());

  switch (mode) {
    case 0: {  // a change body of the fuzzer's choosing, sealed and signed correctly
      SealedChange c{
          "doc-a", "00000000000000ab", 1, static_cast<int64_t>(rest.size() % 7), 1, "phone", "",
          ""};
      const std::string header = change_header(c);
      c.data = sealed_and_signed(f, "vellnote/v2/change|", header, rest);
      c.sig = b64_encode(f.device.sign(bytes_of(sig_message(header, *b64_decode(c.data)))));
      auto opened = open_change(f.pinned, f.keys, c, f.cert);
      if (opened && change_counter_span(*opened) != static_cast<uint64_t>(c.n)) std::abort();
      if (!opened && opened.error().message.empty()) std::abort();
      break;
    }
    case 1: {  // a snapshot body, sealed and signed correctly
      SealedSnapshot s{"doc-a", "checkpoint", 3, 1, "phone", "", ""};
      const std::string header = snapshot_header(s);
      s.data = sealed_and_signed(f, "vellnote/v2/snap|", header, rest);
      s.sig = b64_encode(f.device.sign(bytes_of(sig_message(header, *b64_decode(s.data)))));
      auto opened = open_snapshot(f.pinned, f.keys, s, f.cert);
      if (opened && opened->doc != "doc-a") std::abort();
      s.kind = "legacy";
      (void)open_legacy_snapshot(f.pinned, f.keys, s, f.cert);
      break;
    }
    case 2: {  // a change record as received: data and signature from the fuzzer
      const size_t cut = text.size() / 2;
      SealedChange c{"doc-a",
                     std::string(text.substr(0, std::min<size_t>(16, cut))),
                     1,
                     1,
                     1,
                     "phone",
                     b64_encode(rest.subspan(cut)),
                     std::string(text.substr(0, cut))};
      (void)open_change(f.pinned, f.keys, c, f.cert);
      break;
    }
    case 3: {  // a sealed box
      // Opened by the secret alone and by the whole key pair: the two must agree.
      const auto by_secret =
          hpke_open(f.user.box.secret, rest, bytes_of(label::kBoxSpaceKey), bytes_of("s|1|alice"));
      const auto by_pair =
          hpke_open(f.user.box, rest, bytes_of(label::kBoxSpaceKey), bytes_of("s|1|alice"));
      if (by_secret != by_pair) __builtin_trap();
      Envelope e{1, std::string(text), std::nullopt};
      (void)open_space_key_envelope("alice", f.user.box.secret, "s", e);
      (void)open_space_key_envelope("alice", f.user.box, "s", e);
      break;
    }
    case 4: {  // a blob chunk
      auto opened = open_space_blob(f.doc.change_key, "blob", 0, 1, rest);
      if (opened && opened->size() + 28 != rest.size()) std::abort();
      break;
    }
    case 5: {  // an invitation code package: as received, and with fuzzed JSON sealed inside
      (void)open_invite_code_package(f.code, text);
      const std::string sealed = seal_to_text(
          f.code.wrap_key, rest, bytes_of("vellnote/v2/invite-code|" + f.code.code_id));
      (void)open_invite_code_package(f.code, sealed);
      break;
    }
  }
  return 0;
}
