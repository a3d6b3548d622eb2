// The Secret Service client, the keyring probe and the local key against providers on the
// private session bus (see fake_secret_service.hpp).
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/store/keyring.hpp"
#include "engine/store/secret_probe.hpp"
#include "engine/store/secret_session.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/testing/fake_secret_service.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using testing::FakeItem;
using testing::FakeSecretService;
using testing::FakeSecretServiceOptions;
using testing::PromptAnswer;
using testing::TempDir;

// Puts fake Secret Service providers on the session bus and drives three layers against them: the
// client for the default provider, the probe that asks one provider by bus name, and the local key
// code that uses both. A fake answers for as long as its object lives, so scopes decide which
// names are owned at each moment. The fakes also record items, session algorithms, prompts and the
// secrets seen on the bus, and the tests check those records besides the returned values. Where a
// time limit matters, a manual clock is advanced from the test while the probe runs on another
// thread.
const std::map<std::string, std::string> kLkAttributes = {{"application", "com.tessaridge.note"},
                                                          {"key", "lk/item"}};
// Must hold the same pairs as kLkAttributes, or the probe would not match the items made by
// lk_item.
const SecretAttributes kProbeAttributes = {{"application", "com.tessaridge.note"},
                                           {"key", "lk/item"}};

FakeItem lk_item(std::string secret, bool locked = false) {
  FakeItem item;
  item.label = "Vell Note: lk/item";
  item.attributes = kLkAttributes;
  item.secret = std::move(secret);
  item.locked = locked;
  return item;
}

// Owns just the KDE name, so the default name stays free: either nobody answers there or a second
// fake can take it.
FakeSecretServiceOptions kde_options() {
  FakeSecretServiceOptions options;
  options.names = {std::string(kKdeSecretService)};
  return options;
}

// Looks for the secret inside each recorded value, not just for an equal one, so a secret wrapped
// in other bytes is found too.
bool crossed_in_clear(FakeSecretService& fake, std::string_view secret) {
  for (const std::string& seen : fake.secrets_on_bus()) {
    if (seen.find(secret) != std::string::npos) return true;
  }
  return false;
}

// The process environment with some variables set over it.
EnvLookup env_over_process(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the lookup stays valid after this function returns.
  // Names that are not in the map fall through to the real environment.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it != vars.end()) return it->second;
    return process_env(name);
  };
}

// ---- libsecret against the default provider ----------------------------------------------------

TEST(DbusSecretService, StoresReadsReplacesAndDeletesOverTheEncryptedSession) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretService fake;
  ASSERT_TRUE(fake.ready());
  const std::string secret = "zuXS1wAdj8mJm6pccInTSLbt6QFDGrE5w/uWJdAq5Ah=";

  ASSERT_TRUE(secret_service_set("lk/item", secret, "Vell Note")) << "set";
  std::vector<FakeItem> items = fake.items();
  ASSERT_EQ(items.size(), 1u);
  // The label is the application name, a colon and the key, joined by the client.
  EXPECT_EQ(items[0].label, "Vell Note: lk/item");
  EXPECT_EQ(items[0].attributes, kLkAttributes);
  EXPECT_EQ(items[0].content_type, "text/plain");
  EXPECT_EQ(items[0].secret, secret);

  auto got = secret_service_get("lk/item");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, secret);

  ASSERT_TRUE(secret_service_set("lk/item", "otro", "Vell Note"));
  EXPECT_EQ(fake.items().size(), 1u) << "an item with the same attributes is replaced";
  // Reading back "otro" shows that the single item left is the new one.
  EXPECT_EQ(secret_service_get("lk/item").value(), std::optional<std::string>("otro"));

  for (const std::string& algorithm : fake.session_algorithms()) {
    // The client must ask for the encrypted algorithm in every session it opened, for writing,
    // reading and replacing alike.
    EXPECT_EQ(algorithm, kSecretSessionAlgorithm);
  }
  EXPECT_FALSE(crossed_in_clear(fake, secret));

  auto deleted = secret_service_delete("lk/item");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);
  auto gone = secret_service_get("lk/item");
  // A missing item is a success holding an empty optional; an error is kept for a provider that
  // could not be asked.
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
  // Deleting again succeeds too, and false says that there was nothing to remove.
  EXPECT_FALSE(secret_service_delete("lk/item").value());
}

TEST(DbusSecretService, LockedCollectionOrItemOpensThroughThePrompt) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  struct Case {
    const char* name;
    bool collection_locked;
    bool item_locked;
  };
  // Either lock is enough to block reading, so each one is tried alone.
  for (const Case& c : {Case{"collection", true, false}, Case{"item", false, true}}) {
    SCOPED_TRACE(c.name);
    FakeSecretServiceOptions options;
    options.collection_locked = c.collection_locked;
    // The fake lives for one pass of the loop, which releases the bus name before the next pass
    // claims it.
    FakeSecretService fake(options);
    ASSERT_TRUE(fake.ready());
    fake.add_item(lk_item("abc", c.item_locked));
    auto got = secret_service_get("lk/item");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, std::optional<std::string>("abc"));
    // One prompt must be enough; a second would mean asking the user twice for a single read.
    EXPECT_EQ(fake.prompts_shown(), 1);
  }
}

TEST(DbusSecretService, Failures) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  struct Case {
    const char* name;
    FakeSecretServiceOptions options;
    std::optional<FakeItem> item;
    std::string error;
  };
  FakeSecretServiceOptions dismissed;
  // The lock is what causes a prompt, so dismissing it can only be tested with a locked
  // collection.
  dismissed.collection_locked = true;
  dismissed.prompt = PromptAnswer::Dismiss;
  FakeSecretServiceOptions plain_only;
  plain_only.encrypted = false;
  FakeSecretServiceOptions no_alias;
  no_alias.default_alias = false;
  const Case cases[] = {
      {"dismissed unlock", dismissed, lk_item("abc"), "Secret Service locked: cancelado"},
      {"plain session only", plain_only, lk_item("abc"), "Secret Service: sesión sin cifrar"},
      {"no default collection", no_alias, std::nullopt,
       "Secret Service: sin colección por defecto"},
      {"secret that is not text", {}, lk_item("\xff\xfe"), "utf8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecretService fake(c.options);
    ASSERT_TRUE(fake.ready());
    // The case without a default collection brings no item, and there the lookup fails before any
    // item matters.
    if (c.item) fake.add_item(*c.item);
    auto got = secret_service_get("lk/item");
    ASSERT_FALSE(got);
    // The whole message is compared, so the wording is part of what callers can rely on. Bytes
    // that are not valid UTF-8 give an error instead of a damaged string.
    EXPECT_EQ(got.error(), c.error);
  }

  // The reading cases are over and their fakes gone, so the name is free again for the writing
  // case.
  FakeSecretService fake(plain_only);
  ASSERT_TRUE(fake.ready());
  auto set = secret_service_set("lk/item", "clave", "Vell Note");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Secret Service: sesión sin cifrar");
  // The refusal has to come before the secret is sent: no item was created and no value reached
  // the provider.
  EXPECT_TRUE(fake.items().empty());
  EXPECT_TRUE(fake.secrets_on_bus().empty()) << "nothing crossed the bus in the clear";
}

TEST(DbusSecretService, NoProviderOnTheBus) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  auto got = secret_service_get("lk/item");
  ASSERT_FALSE(got);
  // No fake runs here, and what follows the prefix depends on the bus, so only the prefix is
  // checked.
  EXPECT_TRUE(got.error().starts_with("Secret Service: ")) << got.error();
}

// ---- The keyring probe -------------------------------------------------------------------------

TEST(DbusSecretProbe, FindsTheItemOverTheEncryptedSession) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretService fake(kde_options());
  ASSERT_TRUE(fake.ready());
  fake.add_item(lk_item("la-llave"));
  // The probe addresses the provider by name; nothing in this test owns the default one.
  SecretProbeOutcome outcome =
      probe_secret_provider(kKdeSecretService, kProbeAttributes, std::chrono::seconds(5));
  ASSERT_EQ(outcome.kind, SecretProbeOutcome::Kind::Found) << outcome.error;
  // The probe returns the secret as bytes, without treating it as text, hence the conversion.
  EXPECT_EQ(std::string(outcome.secret.begin(), outcome.secret.end()), "la-llave");
  // Comparing the whole list also proves that a single session was opened.
  EXPECT_EQ(fake.session_algorithms(),
            std::vector<std::string>{std::string(kSecretSessionAlgorithm)});
  EXPECT_FALSE(crossed_in_clear(fake, "la-llave"));
}

TEST(DbusSecretProbe, FirstUnlockedItemWinsOverLockedOnes) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretService fake(kde_options());
  ASSERT_TRUE(fake.ready());
  // Added first on purpose: the order of the items alone would choose this one.
  fake.add_item(lk_item("locked", true));
  fake.add_item(lk_item("first"));
  fake.add_item(lk_item("second"));
  SecretProbeOutcome outcome =
      probe_secret_provider(kKdeSecretService, kProbeAttributes, std::chrono::seconds(5));
  ASSERT_EQ(outcome.kind, SecretProbeOutcome::Kind::Found) << outcome.error;
  EXPECT_EQ(std::string(outcome.secret.begin(), outcome.secret.end()), "first");
  // With an unlocked match available the user must not be bothered to open a locked one.
  EXPECT_EQ(fake.prompts_shown(), 0);
}

TEST(DbusSecretProbe, NotFoundAndAbsent) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretService fake(kde_options());
  ASSERT_TRUE(fake.ready());
  // Differs from the wanted item in one attribute, which must be enough to rule it out.
  FakeItem other = lk_item("x");
  other.attributes["key"] = "lk/other";
  fake.add_item(other);
  EXPECT_EQ(
      probe_secret_provider(kKdeSecretService, kProbeAttributes, std::chrono::seconds(5)).kind,
      SecretProbeOutcome::Kind::NotFound);
  // Absent means that nobody owns the name, while NotFound means that a provider answered and had
  // no such item.
  EXPECT_EQ(
      probe_secret_provider("org.example.NoSuchSecrets", kProbeAttributes, std::chrono::seconds(5))
          .kind,
      SecretProbeOutcome::Kind::Absent);
}

TEST(DbusSecretProbe, LockedItemAndItsPrompt) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  struct Case {
    PromptAnswer answer;
    SecretProbeOutcome::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {PromptAnswer::Accept, SecretProbeOutcome::Kind::Found, ""},
      {PromptAnswer::Dismiss, SecretProbeOutcome::Kind::Failed, "llavero cerrado: cancelado"},
  };
  for (const Case& c : cases) {
    FakeSecretServiceOptions options = kde_options();
    options.prompt = c.answer;
    FakeSecretService fake(options);
    ASSERT_TRUE(fake.ready());
    fake.add_item(lk_item("tras el aviso", true));
    SecretProbeOutcome outcome =
        probe_secret_provider(kKdeSecretService, kProbeAttributes, std::chrono::seconds(5));
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.error, c.error);
    // Both answers cost exactly one prompt, so a refusal is not followed by another request.
    EXPECT_EQ(fake.prompts_shown(), 1);
    if (c.kind == SecretProbeOutcome::Kind::Found) {
      EXPECT_EQ(std::string(outcome.secret.begin(), outcome.secret.end()), "tras el aviso");
    }
  }
}

TEST(DbusSecretProbe, UnansweredPromptIsDismissedAtTheLimit) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretServiceOptions fake_options = kde_options();
  fake_options.prompt = PromptAnswer::Never;
  FakeSecretService fake(fake_options);
  ASSERT_TRUE(fake.ready());
  fake.add_item(lk_item("nunca", true));

  // With a manual clock the thirty seconds pass at once, and no other time can run out first.
  auto clock = std::make_shared<ManualClock>();
  SecretProbeOptions options;
  options.clock = clock;
  const auto limit = std::chrono::seconds(30);
  // The probe blocks until it has a result, so it runs on its own thread and leaves this one free
  // to move the clock.
  auto outcome = std::async(std::launch::async, [&] {
    return probe_secret_provider(kKdeSecretService, kProbeAttributes, limit, options);
  });
  // The caller and the search thread (waiting for the prompt) both wait on the clock.
  clock->wait_for_waiting(2);
  // Exactly the limit ends the wait for the prompt, which gives the specific message below. The
  // test with the hanging provider goes two seconds further to reach the general timeout.
  clock->advance(limit);
  SecretProbeOutcome got = outcome.get();
  EXPECT_EQ(got.kind, SecretProbeOutcome::Kind::Failed);
  EXPECT_EQ(got.error, "llavero cerrado: tiempo agotado esperando a que se abra el llavero");
  EXPECT_EQ(fake.prompts_shown(), 1);
  // Giving up must also close the prompt at the provider; otherwise it would stay open with nobody
  // waiting for its answer.
  EXPECT_EQ(fake.dismiss_calls(), 1);
}

TEST(DbusSecretProbe, ProviderThatNeverAnswersTimesOut) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretServiceOptions fake_options = kde_options();
  // The provider takes calls and never replies, which is different from a missing one: its name is
  // owned.
  fake_options.hang = true;
  FakeSecretService fake(fake_options);
  ASSERT_TRUE(fake.ready());

  auto clock = std::make_shared<ManualClock>();
  SecretProbeOptions options;
  options.clock = clock;
  // Calls that would wait an hour for the provider: only the caller's giving up ends them.
  const auto limit = std::chrono::hours(1);
  // Without this a shorter limit on the single call could end the search by itself and hide what
  // is being tested.
  options.max_call_timeout = limit;
  auto outcome = std::async(std::launch::async, [&] {
    return probe_secret_provider(kKdeSecretService, kProbeAttributes, limit, options);
  });
  // The search has reached the provider (and stays with it) before the caller gives up.
  fake.wait_for_calls(1);
  // One waiter this time, the caller: the search thread is held by the bus call and not by the
  // clock.
  clock->wait_for_waiting(1);
  clock->advance(limit + std::chrono::seconds(2));
  SecretProbeOutcome got = outcome.get();
  EXPECT_EQ(got.kind, SecretProbeOutcome::Kind::Failed);
  // The general message, because the caller stopped waiting and has no details from the search.
  EXPECT_EQ(got.error, "tiempo agotado");
  // The search given up on ends while the provider still hangs, rather than staying with it
  // (and with its OpenSSL state) until the provider or the process goes away.
  wait_for_secret_probe_threads();
}

TEST(DbusSecretProbe, ProviderWithoutTheEncryptedSessionFails) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretServiceOptions fake_options = kde_options();
  fake_options.encrypted = false;
  FakeSecretService fake(fake_options);
  ASSERT_TRUE(fake.ready());
  fake.add_item(lk_item("en claro no"));
  SecretProbeOutcome outcome =
      probe_secret_provider(kKdeSecretService, kProbeAttributes, std::chrono::seconds(5));
  EXPECT_EQ(outcome.kind, SecretProbeOutcome::Kind::Failed);
  // The error starts with the name of the failed call and carries the D-Bus error after it, so
  // both parts are checked separately.
  EXPECT_TRUE(outcome.error.starts_with("OpenSession: ")) << outcome.error;
  EXPECT_NE(outcome.error.find("NotSupported"), std::string::npos) << outcome.error;
  EXPECT_EQ(fake.session_algorithms(),
            std::vector<std::string>{std::string(kSecretSessionAlgorithm)})
      << "no plain session is tried";
  // The item exists at the provider, so an empty record shows that its secret was never requested
  // over a plain session.
  EXPECT_TRUE(fake.secrets_on_bus().empty());
}

TEST(DbusSecretProbe, ProviderDetection) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  const std::vector<std::string> kde = {std::string(kKdeSecretService)};
  // Each call sees its own value of the switch, with nullopt for an unset variable, and the
  // process environment is left alone.
  auto detect = [](std::optional<std::string> probe_switch) {
    SecretProbeOptions options;
    options.env = [probe_switch](std::string_view name) -> std::optional<std::string> {
      if (name == "VELL_SECRET_PROBE") return probe_switch;
      return process_env(name);
    };
    return probe_secret_providers(options);
  };
  EXPECT_TRUE(detect(std::nullopt).empty()) << "nothing on the bus";
  {
    // The inner scope ends both fakes at its closing brace, which frees the two names for the
    // provider created after it.
    FakeSecretService alone(kde_options());
    ASSERT_TRUE(alone.ready());
    EXPECT_EQ(detect(std::nullopt), kde);
    // Only the exact text "off" turns detection off: capitals or a space at the end leave it on.
    EXPECT_EQ(detect("OFF"), kde);
    EXPECT_EQ(detect("off "), kde);
    EXPECT_TRUE(detect("off").empty());
    // With default options this one takes the default name, so the two names now have different
    // owners.
    FakeSecretService other_default;
    ASSERT_TRUE(other_default.ready());
    EXPECT_EQ(detect(std::nullopt), kde) << "a different daemon is the default";
  }
  FakeSecretServiceOptions both;
  // A single connection owns both names. Asking it again under the KDE name would only repeat the
  // lookup already made through the default one.
  both.names = {std::string(kKdeSecretService), std::string(kDefaultSecretService)};
  FakeSecretService same(both);
  ASSERT_TRUE(same.ready());
  EXPECT_TRUE(detect(std::nullopt).empty()) << "the default Secret Service already is the daemon";
}

TEST(DbusSecretProbe, BusDaemonQueries) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretService fake(kde_options());
  ASSERT_TRUE(fake.ready());
  auto bus = session_bus_connect(std::chrono::seconds(3));
  ASSERT_TRUE(bus) << bus.error();
  // Compares with the connection's unique name, since a well-known name is only an alias for its
  // owner.
  EXPECT_EQ(dbus_name_owner(*bus, kKdeSecretService), fake.unique_name());
  EXPECT_FALSE(dbus_name_owner(*bus, "org.example.Nobody"));
  // Text that is not a valid bus name gives no owner, just like a name that nobody holds.
  EXPECT_FALSE(dbus_name_owner(*bus, "not a bus name"));
  EXPECT_TRUE(dbus_name_activatable(*bus, "org.freedesktop.DBus"));
  // The beginning of an activatable name is not itself one, so names must be compared whole.
  EXPECT_FALSE(dbus_name_activatable(*bus, "org.freedesktop"));
}

// ---- The local key through the Secret Service ---------------------------------------------------

TEST(DbusLocalKey, NewAccountKeepsItsKeyInTheKeyring) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretService fake;
  ASSERT_TRUE(fake.ready());
  TempDir dir;
  SecretServiceOptions options;
  // Turns the probe off, so the results depend on the default provider alone and not on what else
  // runs on the bus.
  options.env = env_over_process({{"VELL_SECRET_PROBE", "off"}});
  SecretServiceBackend backend(options);

  auto made = open_workspace_store(dir.path(), backend);
  ASSERT_TRUE(made) << made.error().message;
  // An item id means that the key went to the keyring; then there must be neither a fallback nor a
  // key file.
  ASSERT_TRUE(made->item_id);
  EXPECT_FALSE(made->fallback);
  EXPECT_FALSE(fs::exists(dir.path() / "lk.key"));
  std::vector<FakeItem> items = fake.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Vell Note: lk/" + *made->item_id);
  // Base64 writes 3 bytes as 4 characters, so 44 characters with one "=" stand for 11 * 3 - 1 = 32
  // bytes of key.
  EXPECT_EQ(items[0].secret.size(), 44u);
  EXPECT_EQ(items[0].secret.back(), '=');
  EXPECT_EQ(items[0].secret, b64_encode(made->lk));
  EXPECT_FALSE(crossed_in_clear(fake, items[0].secret));

  auto again = open_workspace_store(dir.path(), backend);
  ASSERT_TRUE(again) << again.error().message;
  // The second opening reads the stored key back. A fresh one here would mean that the item was
  // not found or not used.
  EXPECT_EQ(again->lk, made->lk);

  // Removes the item behind the store's back, as a user could do in a keyring manager.
  ASSERT_TRUE(secret_service_delete(lk_item_key(*made->item_id)).value());
  auto missing = open_workspace_store(dir.path(), backend);
  // Opening fails instead of making a new key, which would not match the one the store was created
  // with.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "la llave local ya no está en el llavero del sistema");
}

TEST(DbusLocalKey, NoKeyringGivesAKeyFileAndSaysSo) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  TempDir dir;
  SecretServiceOptions options;
  // The probe is off and no fake runs, so no keyring can take the key.
  options.env = env_over_process({{"VELL_SECRET_PROBE", "off"}});
  SecretServiceBackend backend(options);
  auto made = open_workspace_store(dir.path(), backend);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(made->fallback);
  // The store still opens, and the reason together with the error lets the caller tell the user
  // that the key is kept in a file.
  EXPECT_EQ(made->fallback->reason, KeyringFallback::Reason::NotKept);
  EXPECT_TRUE(made->fallback->error.starts_with("Secret Service: ")) << made->fallback->error;
  EXPECT_TRUE(fs::exists(dir.path() / "lk.key"));
}

TEST(DbusLocalKey, ProbeFindsTheKeyAtTheKdeDaemon) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  // The default provider is present but empty, so the search goes on to the second daemon because
  // of a missing item and not a missing service.
  FakeSecretService default_provider;
  ASSERT_TRUE(default_provider.ready());
  FakeSecretService kde(kde_options());
  ASSERT_TRUE(kde.ready());
  // The item exists only here, so the value returned below can come from no other place.
  kde.add_item(lk_item("from-kde"));

  std::vector<std::pair<LogLevel, std::string>> log;
  SecretServiceOptions options;
  options.log = [&](LogLevel level, std::string_view text) { log.emplace_back(level, text); };
  auto got = local_key_from_keyring("lk/item", options);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::string>("from-kde"));
  // A key found in the second place is logged once, at Info level, naming the daemon that had it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, LogLevel::Info);
  EXPECT_EQ(log[0].second,
            "llave local encontrada en org.kde.ksecretd (el llavero por defecto no la tenía o no "
            "respondió)");
}

TEST(DbusLocalKey, FailureAtTheKdeDaemonIsTheError) {
  VELL_SKIP_WITHOUT_SESSION_BUS();
  FakeSecretService default_provider;
  ASSERT_TRUE(default_provider.ready());
  FakeSecretServiceOptions kde_locked = kde_options();
  // The item below is locked, so the probe needs the prompt, and this answer makes it fail.
  kde_locked.prompt = PromptAnswer::Dismiss;
  FakeSecretService kde(kde_locked);
  ASSERT_TRUE(kde.ready());
  kde.add_item(lk_item("from-kde", true));

  std::vector<std::pair<LogLevel, std::string>> log;
  SecretServiceOptions options;
  options.log = [&](LogLevel level, std::string_view text) { log.emplace_back(level, text); };
  auto got = local_key_from_keyring("lk/item", options);
  // The default provider merely lacks the key. Reporting that as not found would hide that the KDE
  // daemon holds one that could not be read.
  ASSERT_FALSE(got);
  // The daemon's name is put before the probe's own error, which says where the failure happened.
  EXPECT_EQ(got.error(), "org.kde.ksecretd: llavero cerrado: cancelado");
  ASSERT_EQ(log.size(), 1u);
  // The same failure is also logged, once and as a warning, in contrast to the Info entry for a
  // key that was found.
  EXPECT_EQ(log[0].first, LogLevel::Warn);
  EXPECT_EQ(log[0].second, "llavero org.kde.ksecretd: llavero cerrado: cancelado");
}

}  // namespace
}  // namespace vell
