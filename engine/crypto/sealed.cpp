/*
 * Turns document changes and snapshots into signed, encrypted records and back, and issues and
 * checks the device certificates those records rely on. Sealing fills the clear fields, builds a
 * header from them, deflates and encrypts the body with that header as associated data, then signs
 * header and ciphertext together. Opening rebuilds the header from the received fields and runs
 * the steps in reverse, starting with the certificate, because the key that checks the record's
 * signature comes from it. User keys and document keys arrive through lookup callbacks. The state
 * kept between calls is a per-thread body buffer and a mutex-guarded set of certificates already
 * verified.
 */
#include "engine/crypto/sealed.hpp"

#include <mutex>
#include <unordered_set>

#include "crdt/ids.hpp"
#include "crdt/panic.hpp"
#include "engine/base/fmt.hpp"

namespace vell {
namespace {

CryptoError no_key(std::string_view doc, uint64_t version) {
  return CryptoError::key_unavailable(fmt::format("no key for doc {} v{}", doc, version));
}

// A view without a copy, so it is valid only while the bytes it was made from stay alive and
// unmoved.
std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Deflate, seal under the change key with the header in the associated data, sign.
std::pair<std::string, std::string> seal_body(const DeviceSigner& signer, const DocKeys& keys,
                                              std::string_view aad_label, std::string_view header,
                                              std::string_view body) {
  // Compression has to come before encryption, since ciphertext does not deflate.
  const std::vector<uint8_t> compressed = deflate_bytes(bytes_of(body));
  const auto nonce = random_nonce();
  // The label separates changes from snapshots and the header ties the ciphertext to its clear
  // fields. open_body must build exactly the same string, or the tag does not verify.
  std::string aad(aad_label);
  aad += header;
  const std::vector<uint8_t> sealed =
      aes_gcm_seal(keys.change_key, compressed, bytes_of(aad), nonce);
  // The signature covers the sealed bytes, nonce and tag included, so a reader can check it before
  // holding any document key.
  const Ed25519Signature sig = signer.key.sign(bytes_of(sig_message(header, sealed)));
  return {b64_encode(sealed), b64_encode(sig)};
}

// Opened bodies go into one buffer per thread, kept between calls: a fresh buffer for every
// large body costs a page fault per 4 KiB, which on some machines (virtual ones above all)
// outweighs everything else opening does. A room past 8 MiB is not kept.
std::vector<uint8_t>& body_buffer() {
  thread_local std::vector<uint8_t> buffer;
  return buffer;
}

void release_large(std::vector<uint8_t>& buffer) {
  buffer.clear();
  // clear() keeps the capacity, so the room is given back only by assigning a new vector. A
  // capacity of exactly 8 MiB (8388608 bytes) is still kept.
  if (buffer.capacity() > (size_t{8} << 20)) buffer = std::vector<uint8_t>();
}

// The shared steps of opening: certificate, signature, key, decryption, inflation.
CryptoResult<void> open_body(const PinnedKeyLookup& pinned, const DocKeyLookup& keys,
                             std::string_view doc, int64_t kv, std::string_view device,
                             std::string_view data, std::string_view sig, const DeviceCert& cert,
                             std::string_view header, std::string_view aad_label,
                             std::string_view bad_signature, size_t ceiling,
                             std::vector<uint8_t>& out) {
  // Must come first: cert.sp is used below as the signing key, and it means nothing until the
  // user's signature over the certificate has been checked.
  if (CryptoResult<void> checked = check_device_cert(pinned, device, cert); !checked)
    return std::unexpected(std::move(checked.error()));
  CryptoResult<std::vector<uint8_t>> sealed = b64_decode(data);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!verify_signed_blob(cert.sp, header, *sealed, sig))
    return std::unexpected(CryptoError::signature(std::string(bad_signature)));
  // Callers have refused a negative kv by now; without that, -1 would become version 2^64 - 1 in
  // this cast.
  const auto version = static_cast<uint64_t>(kv);
  std::optional<DocKeys> doc_keys = keys(doc, version);
  if (!doc_keys) return std::unexpected(no_key(doc, version));
  // At least 12 bytes of nonce and 16 of tag, 28 in all. The check must precede first() and
  // subspan() below, which have undefined behaviour on a span shorter than the nonce.
  if (sealed->size() < AES_GCM_NONCE_LEN + AES_GCM_TAG_LEN)
    return std::unexpected(CryptoError::auth("sealed data too short"));
  const ByteView all(*sealed);
  std::string aad(aad_label);
  aad += header;
  CryptoResult<std::vector<uint8_t>> compressed =
      aes_gcm_open(doc_keys->change_key, all.first(AES_GCM_NONCE_LEN),
                   all.subspan(AES_GCM_NONCE_LEN), bytes_of(aad));
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  // The ceiling bounds the output whatever the compressed size, so a small record cannot expand
  // without limit.
  return inflate_bounded_into(*compressed, ceiling, out);
}

}  // namespace

// ---- Device certificates ----------------------------------------------------------------------

std::string device_cert_text(const DeviceCert& cert) {
  // These exact bytes are what the user key signs: changing the field order, the spacing or the
  // label would invalidate certificates already issued. The sig field is left out, so signer and
  // verifier get the same text whether or not it is filled.
  std::string out = "vellnote/v2/cert|{\"u\":";
  json_write_str(out, cert.u);
  out += ",\"d\":";
  json_write_str(out, cert.d);
  out += ",\"sp\":";
  json_write_str(out, cert.sp);
  out += ",\"n\":";
  json_write_str(out, cert.n);
  out += ",\"p\":";
  json_write_str(out, cert.p);
  // The doubled brace is an escape for one literal brace, so a time of 5 ends the text with "t":5
  // and a single closing brace.
  out += fmt::format(",\"t\":{}}}", cert.t);
  return out;
}

CryptoResult<DeviceCert> sign_device_cert(const UserKeys& keys, std::string_view device_id,
                                          ByteView device_public, std::string_view name,
                                          std::string_view platform, int64_t time_ms) {
  // The size is tested first, so the small-order test sees only 32-byte keys. Both failures give
  // the same message.
  if (device_public.size() != ED25519_PUBLIC_KEY_LEN || ed25519_small_order_key(device_public))
    return std::unexpected(CryptoError::invalid("device key of small order"));
  DeviceCert cert{keys.user_id,
                  std::string(device_id),
                  b64_encode(device_public),
                  std::string(name),
                  std::string(platform),
                  time_ms,
                  ""};
  cert.sig = b64_encode(keys.signing_key.sign(bytes_of(device_cert_text(cert))));
  return cert;
}

// Answers false for every failure without saying which. An expectation passed as nullopt is not
// checked, for callers that have already matched the device or user themselves.
bool verify_device_cert(const DeviceCert& cert, std::string_view user_sign_pub,
                        std::optional<std::string_view> expected_device,
                        std::optional<std::string_view> expected_user) {
  if (expected_device && *expected_device != cert.d) return false;
  if (expected_user && *expected_user != cert.u) return false;
  CryptoResult<std::vector<uint8_t>> sp = b64_decode(cert.sp);
  if (!sp || sp->size() != ED25519_PUBLIC_KEY_LEN) return false;
  return ed25519_verify_b64(user_sign_pub, bytes_of(device_cert_text(cert)), cert.sig);
}

CryptoResult<DeviceSigner> check_device_seed(ByteView seed, const DeviceCert& cert) {
  CryptoResult<Ed25519SigningKey> key = ed25519_from_seed(seed);
  if (!key) return std::unexpected(std::move(key.error()));
  // Openers verify records against cert.sp, so a signer whose seed gives another public key would
  // produce records that they refuse. The comparison works on text because b64_encode gives one
  // form for given bytes.
  if (b64_encode(key->public_key()) != cert.sp)
    return std::unexpected(CryptoError::invalid("device seed does not match its certificate"));
  return DeviceSigner{cert, std::move(*key)};
}

CryptoResult<void> check_device_cert(const PinnedKeyLookup& pinned, std::string_view device_id,
                                     const DeviceCert& cert) {
  if (cert.d != device_id)
    return std::unexpected(CryptoError::signature(
        fmt::format("certificate is for device {}, not {}", cert.d, device_id)));
  // Looked up on every call, before the memo is consulted, so a user the lookup no longer knows is
  // refused even if the certificate was verified earlier.
  std::optional<std::string> user_key = pinned(cert.u);
  if (!user_key)
    return std::unexpected(CryptoError::signature(fmt::format("unknown user {}", cert.u)));
  // Verification is a pure function of the user's key and the certificate, so a certificate
  // verified once need not be verified again for every change of its device: opening then
  // costs one verification per change.
  static std::mutex verified_mu;
  static std::unordered_set<std::string> verified;
  // The memo covers the pinned key, the signed text and the signature. A change in any of them,
  // such as a newly pinned key for the same user, gives another digest and a full verification.
  std::string memo = *user_key;
  memo += '\n';
  memo += device_cert_text(cert);
  memo += '\n';
  memo += cert.sig;
  const Sha256Digest digest = sha256(bytes_of(memo));
  // The 32 raw digest bytes held in a string, since the standard library has a hash for strings
  // but none for std::array.
  const std::string id(digest.begin(), digest.end());
  {
    // The lock is released before the signature check, so threads do not wait on each other's
    // curve arithmetic. Two threads may verify the same certificate at once; the second insert
    // then changes nothing.
    std::lock_guard lock(verified_mu);
    if (verified.contains(id)) return {};
  }
  // No expectations are passed: the device was compared above, and the key was looked up by cert.u
  // itself.
  if (!verify_device_cert(cert, *user_key, std::nullopt, std::nullopt))
    return std::unexpected(CryptoError::signature("bad device certificate"));
  std::lock_guard lock(verified_mu);
  // Keeps the set at 4096 entries or fewer. Dropping them all costs only repeated verifications;
  // failures are never stored.
  if (verified.size() >= 4096) verified.clear();
  verified.insert(id);
  return {};
}

// ---- Headers and signatures -------------------------------------------------------------------

std::string change_header(const SealedChange& c) {
  // Both signature and associated data depend on this text, so field order and separators are part
  // of the format. With ctr 7, n 3 and kv 1 it reads 2, doc, actor, 7, 3, 1, device, joined by
  // bars. data and sig are not in it.
  return fmt::format("2|{}|{}|{}|{}|{}|{}", c.doc, c.actor, c.ctr, c.n, c.kv, c.device);
}

std::string snapshot_header(const SealedSnapshot& s) {
  return fmt::format("2|snap|{}|{}|{}|{}|{}", s.doc, s.covers_seq, s.kind, s.kv, s.device);
}

std::string sig_message(std::string_view header, ByteView sealed) {
  constexpr std::string_view kLabel = "vellnote/v2/sig|";
  const Sha256Digest digest = sha256(sealed);
  std::string out;
  // 1 is for the bar and 44 for the base64 of a 32-byte digest: 11 groups of 4 characters.
  out.reserve(kLabel.size() + header.size() + 1 + 44);
  out += kLabel;
  out += header;
  out += '|';
  out += b64_encode(digest);
  return out;
}

bool verify_signed_blob(std::string_view public_key_b64, std::string_view header, ByteView sealed,
                        std::string_view signature_b64) {
  return ed25519_verify_b64(public_key_b64, bytes_of(sig_message(header, sealed)), signature_b64);
}

// ---- Changes ----------------------------------------------------------------------------------

CryptoResult<SealedChange> seal_change(const DeviceSigner& signer, const DocKeyLookup& keys,
                                       std::string_view doc_id, const DocChange& change,
                                       uint64_t key_version) {
  SealedChange out;
  out.doc = std::string(doc_id);
  out.actor = actor_to_hex(change.actor);
  out.ctr = change.ctr;
  // The number of counters the change uses, published in the clear; open_change counts again from
  // the decrypted body and compares.
  out.n = static_cast<int64_t>(change_counter_span(change));
  out.kv = static_cast<int64_t>(key_version);
  out.device = signer.cert.d;
  // The fields above must be set before this line, because the header is a copy of them: one
  // filled in later would be neither signed nor authenticated.
  const std::string header = change_header(out);
  std::optional<DocKeys> doc_keys = keys(doc_id, key_version);
  if (!doc_keys) return std::unexpected(no_key(doc_id, key_version));
  // The same bytes as the tree's text, written without building the tree.
  const std::string body = change_to_json_bytes(change);
  auto [data, sig] = seal_body(signer, *doc_keys, "vellnote/v2/change|", header, body);
  out.data = std::move(data);
  out.sig = std::move(sig);
  return out;
}

CryptoResult<DocChange> open_change(const PinnedKeyLookup& pinned, const DocKeyLookup& keys,
                                    const SealedChange& change, const DeviceCert& cert) {
  // Counters and versions are never negative; a record that says so is refused before any
  // work, whatever its signature.
  if (change.ctr < 0 || change.n < 0 || change.kv < 0)
    return std::unexpected(CryptoError::invalid("negative counter or version"));
  const std::string header = change_header(change);
  std::vector<uint8_t>& body = body_buffer();
  // Its destructor runs on every return below, error or not, so the thread's buffer is left empty
  // and not oversized. The text view taken later points into this buffer and ends with the
  // function.
  struct Release {
    std::vector<uint8_t>& buffer;
    ~Release() { release_large(buffer); }
  } release{body};
  CryptoResult<void> opened =
      open_body(pinned, keys, change.doc, change.kv, change.device, change.data, change.sig, cert,
                header, "vellnote/v2/change|", "bad change signature", kChangeInflateCeiling, body);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::string_view text = as_text(body);
  if (!utf8_valid(text)) return std::unexpected(CryptoError::auth("bad change body"));
  std::optional<ActorId> actor = actor_from_hex(change.actor);
  if (!actor) return std::unexpected(CryptoError::auth("bad actor"));
  // Actor and first counter come from the signed header and are handed to the decoder along with
  // the body.
  std::expected<DocChange, std::string> decoded = change_from_json_bytes(text, *actor, change.ctr);
  if (!decoded)
    return std::unexpected(CryptoError::auth(fmt::format("bad change body: {}", decoded.error())));
  const uint64_t span = change_counter_span(*decoded);
  // If the header says 3 and the body uses 2 counters, the record is refused even though its
  // signature is good. The cast is safe because negative n was refused at the top.
  if (span != static_cast<uint64_t>(change.n))
    return std::unexpected(
        CryptoError::auth(fmt::format("change uses {} counters, header says {}", span, change.n)));
  return std::move(*decoded);
}

// ---- Snapshots --------------------------------------------------------------------------------

CryptoResult<SealedSnapshot> seal_snapshot(const DeviceSigner& signer, const DocKeyLookup& keys,
                                           std::string_view doc_id, const DocSnapshot& snapshot,
                                           std::string_view kind, int64_t covers_seq,
                                           uint64_t key_version) {
  // The kind "legacy" can be opened through open_legacy_snapshot but not sealed here. The doc test
  // matches the one open_snapshot makes after decoding.
  if (snapshot.doc != doc_id || kind == "legacy")
    return std::unexpected(CryptoError::invalid("bad snapshot"));
  const std::string body = json_to_vec(JsonValue(encode_snapshot(snapshot)));
  SealedSnapshot out;
  out.doc = std::string(doc_id);
  out.kind = std::string(kind);
  out.covers_seq = covers_seq;
  out.kv = static_cast<int64_t>(key_version);
  out.device = signer.cert.d;
  const std::string header = snapshot_header(out);
  std::optional<DocKeys> doc_keys = keys(doc_id, key_version);
  if (!doc_keys) return std::unexpected(no_key(doc_id, key_version));
  auto [data, sig] = seal_body(signer, *doc_keys, "vellnote/v2/snap|", header, body);
  out.data = std::move(data);
  out.sig = std::move(sig);
  return out;
}

namespace {

// The steps common to both snapshot openers, up to valid UTF-8. The body is returned to the
// caller, so it gets a vector of its own and not the thread's shared buffer.
CryptoResult<std::vector<uint8_t>> open_snapshot_body(const PinnedKeyLookup& pinned,
                                                      const DocKeyLookup& keys,
                                                      const SealedSnapshot& s,
                                                      const DeviceCert& cert) {
  if (s.covers_seq < 0 || s.kv < 0)
    return std::unexpected(CryptoError::invalid("negative counter or version"));
  std::vector<uint8_t> body;
  CryptoResult<void> opened =
      open_body(pinned, keys, s.doc, s.kv, s.device, s.data, s.sig, cert, snapshot_header(s),
                "vellnote/v2/snap|", "bad snapshot signature", kSnapshotInflateCeiling, body);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!utf8_valid(as_text(body))) return std::unexpected(CryptoError::auth("utf8"));
  return body;
}

}  // namespace

CryptoResult<DocSnapshot> open_snapshot(const PinnedKeyLookup& pinned, const DocKeyLookup& keys,
                                        const SealedSnapshot& snapshot, const DeviceCert& cert) {
  // The kind is part of the signed header, so relabelling a record to get past this test breaks
  // its signature.
  if (snapshot.kind == "legacy")
    return std::unexpected(CryptoError::auth("legacy snapshot is not a CRDT state"));
  CryptoResult<std::vector<uint8_t>> body = open_snapshot_body(pinned, keys, snapshot, cert);
  if (!body) return std::unexpected(std::move(body.error()));
  std::expected<DocSnapshot, std::string> decoded = snapshot_from_json_bytes(as_text(*body));
  if (!decoded)
    return std::unexpected(
        CryptoError::auth(fmt::format("bad snapshot body: {}", decoded.error())));
  // The snapshot body carries its own document id, separate from the header's, and the two must
  // agree.
  if (decoded->doc != snapshot.doc)
    return std::unexpected(CryptoError::auth("snapshot of another doc"));
  return std::move(*decoded);
}

CryptoResult<JsonValue> open_legacy_snapshot(const PinnedKeyLookup& pinned,
                                             const DocKeyLookup& keys,
                                             const SealedSnapshot& snapshot,
                                             const DeviceCert& cert) {
  if (snapshot.kind != "legacy") return std::unexpected(CryptoError::auth("not a legacy snapshot"));
  CryptoResult<std::vector<uint8_t>> body = open_snapshot_body(pinned, keys, snapshot, cert);
  if (!body) return std::unexpected(std::move(body.error()));
  // The body is only parsed as JSON and returned as a plain value; its shape is for the caller to
  // check.
  auto value = json_from_slice(as_text(*body));
  if (!value)
    return std::unexpected(
        CryptoError::auth(fmt::format("bad legacy snapshot body: {}", value.error().text())));
  return std::move(*value);
}

}  // namespace vell
