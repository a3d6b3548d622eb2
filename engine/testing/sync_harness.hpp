// Accounts, devices, spaces and documents on a `SyncServer`, made the way the app makes them:
// keys derived by engine/crypto, requests sent through the real transport's `api_*`
// operations, roster entries signed by engine/sync. What a test needs to run sync passes, or
// to start real processes, against the server.
//
// The calls block until the server has answered; a failure is a broken test set-up and
// panics with the server's answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crdt/change.hpp"
#include "engine/base/runtime.hpp"
#include "engine/crypto/account.hpp"
#include "engine/crypto/sealed.hpp"
#include "engine/crypto/team.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/proto/records.hpp"
#include "engine/store/keyring.hpp"
#include "engine/sync/engine.hpp"
#include "engine/sync/transport.hpp"
#include "engine/testing/sync_server/sync_server.hpp"

namespace vell::testing {

struct HarnessSpace {
  std::string id;
  std::string kind;                   // "personal" or "team"
  std::map<int64_t, SpaceKeys> keys;  // by epoch; the newest is the space's epoch
  const SpaceKeys& current() const { return keys.rbegin()->second; }
};

// One device of an account, with everything its data folder's credentials hold.
struct HarnessDevice {
  UserKeys user;
  DeviceSigner signer;
  std::string token;
  AccountCredentials credentials;  // servers, pin, token, ARS, seed, certificate, personal space
  const std::string& user_id() const { return credentials.user_id; }
  const std::string& device_id() const { return credentials.device_id; }
};

struct HarnessAccount {
  HarnessDevice device;  // the first device
  HarnessSpace personal;
};

class SyncHarness {
 public:
  explicit SyncHarness(SyncServer& server);
  // A server in another process, known by its URL and certificate pin.
  SyncHarness(std::string url, std::string pin);
  ~SyncHarness();
  SyncHarness(const SyncHarness&) = delete;
  SyncHarness& operator=(const SyncHarness&) = delete;

  // A transport pinned at the server, on the harness's own runtime.
  TransportPtr transport() const { return transport_; }
  Runtime& runtime() { return *runtime_; }

  // Runs the task on the harness's runtime to its end.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = runtime_->block_on(std::move(task));
    if (!r) panic_task(r.error().message.value_or("cancelled"));
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // A new user with one device and the personal space its first sync would make: the
  // account registered (with `bootstrap_code` when registration is closed), the space created
  // with its genesis entry and the owner's envelope of epoch 0.
  HarnessAccount create_account(std::string device_name = "Portátil",
                                std::optional<std::string> bootstrap_code = std::nullopt);
  // A further device of the account, enrolled with a code the first device asked for.
  HarnessDevice add_device(const HarnessDevice& existing, std::string device_name);
  // A team space owned by `owner` at epoch 0.
  HarnessSpace create_space(const HarnessDevice& owner);
  // `member` joins `space` with `role`: an "add" entry by the owner, then the space's keys
  // rotated to the next epoch with envelopes for every member (as a removal would too).
  void add_member(const HarnessDevice& owner, HarnessSpace& space, const HarnessDevice& member,
                  std::string role = "editor");
  // A document of `space` with a fresh key of version 1; its id.
  std::string create_doc(const HarnessDevice& by, const HarnessSpace& space,
                         std::string kind = "page");
  // `n` documents in one request; their ids.
  std::vector<std::string> create_docs(const HarnessDevice& by, const HarnessSpace& space, int n,
                                       std::string kind = "page");
  // The document key of (doc, version) that `create_doc` or `rotate_doc_key` made.
  std::optional<DocKeys> doc_keys(std::string_view doc, uint64_t version) const;
  // A fresh key for the document, the next version after its newest, wrapped under the space's
  // current keys and uploaded: the document opens under the new version from now on, and
  // changes sealed under an older one are "key_epoch_stale". The new version.
  uint64_t rotate_doc_key(const HarnessDevice& by, const HarnessSpace& space, std::string_view doc);
  // `by` shares the document (at its newest key version) with `guest`, who is no member of
  // the space: a signed grant and the document key sealed to the guest. The guest's `/me`
  // then lists it under `shared`.
  void share_doc(const HarnessDevice& by, const HarnessSpace& space, std::string_view doc,
                 const HarnessDevice& guest, std::string role = "edit");
  // The change sealed and signed by `by`'s device under the document's key `version`.
  ChangeDto seal(const HarnessDevice& by, std::string_view doc, const DocChange& change,
                 uint64_t version = 1) const;
  // Pushes sealed changes of `space`; the server's answer.
  PushChangesResponse push(const HarnessDevice& by, const HarnessSpace& space,
                           std::vector<ChangeDto> changes);

  // The device's data folder as account creation leaves it, for an engine in this process or
  // a real `vellnote` with VELLNOTE_DATA_DIR=`data_dir` and VELLNOTE_KEYRING=off: app.json
  // listing the account, and its folder with workspace.db (the account's user id, its personal
  // space as the local one, the sealed credentials) and the local key in its key file. `keys`
  // are stored sealed in its key store, as the device that made them, or its first key fetch,
  // leaves them. The account folder's path.
  static std::filesystem::path write_data_folder(const HarnessDevice& device,
                                                 const std::filesystem::path& data_dir,
                                                 const std::vector<SpaceKeys>& keys = {});
  // The keyring as VELLNOTE_KEYRING=off leaves it: the local key in the account's key file.
  static SecretServiceOptions keyring_off();
  // The sync engine of the account's first device on a data folder written into `data_dir`,
  // its transport the harness's, its personal space key in the ring; no task started.
  std::shared_ptr<SyncHandle> open_engine(const HarnessAccount& account,
                                          const std::filesystem::path& data_dir);
  // The same for any device of the account, `personal` its personal space.
  std::shared_ptr<SyncHandle> open_engine(const HarnessDevice& device,
                                          const HarnessSpace& personal,
                                          const std::filesystem::path& data_dir);
  // The document's stored state as snapshot JSON, for comparing with a replica; "" when the
  // repository does not hold it.
  static std::string doc_state_json(SyncHandle& engine, const std::string& doc);
  // `n` queued changes of a document the server knows, made from the account's own first
  // change with rising counters, and the document's key in the engine's ring; its id. The
  // outbox holds nothing else afterwards.
  std::string queue_changes(const HarnessAccount& account, SyncHandle& engine, int n);

 private:
  [[noreturn]] static void panic_task(const std::string& message);
  HarnessSpace create_space_of_kind(const HarnessDevice& owner, std::string kind);

  std::string url_;
  std::string pin_;
  std::shared_ptr<Runtime> runtime_;
  TransportPtr transport_;
  std::map<std::pair<std::string, uint64_t>, SecretBytes> dks_;
  uint64_t newest_version(std::string_view doc) const;
};

}  // namespace vell::testing
