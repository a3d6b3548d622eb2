// A Secret Service provider on the private session bus of `dbus-run-session`, following the
// freedesktop Secret Service contract as far as the keyring code uses it: Service (OpenSession
// with "plain" and the encrypted "dh-ietf1024-sha256-aes128-cbc-pkcs7", SearchItems, Unlock,
// Lock, GetSecrets, ReadAlias), one Collection behind the alias "default" (SearchItems,
// CreateItem), Item (GetSecret, Delete), Session (Close) and Prompt (Prompt, Dismiss, the
// signal Completed). It runs on a connection of its own, served by a thread with its own main
// context, and records what crossed the bus so a test can check it.
//
// Tests using it are named Dbus* and skip without DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vell::testing {

inline bool have_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

#define VELL_SKIP_WITHOUT_SESSION_BUS()                                         \
  do {                                                                          \
    if (!::vell::testing::have_session_bus()) GTEST_SKIP() << "no session bus"; \
  } while (0)

struct FakeItem {
  std::string label;
  std::map<std::string, std::string> attributes;
  std::string secret;
  std::string content_type = "text/plain";
  bool locked = false;
};

enum class PromptAnswer { Accept, Dismiss, Never };

struct FakeSecretServiceOptions {
  std::vector<std::string> names = {"org.freedesktop.secrets"};
  bool plain = true;
  bool encrypted = true;
  // Every method call stays unanswered (until the service goes away).
  bool hang = false;
  bool collection_locked = false;
  bool default_alias = true;
  PromptAnswer prompt = PromptAnswer::Accept;
};

class FakeSecretService {
 public:
  explicit FakeSecretService(FakeSecretServiceOptions options = {});
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // Whether every name of the options was acquired.
  bool ready() const { return ready_; }
  std::string unique_name() const { return unique_name_; }

  // Adds an item to the collection; returns its object path.
  std::string add_item(FakeItem item);
  std::vector<FakeItem> items();
  void set_collection_locked(bool locked);

  // The algorithm of every OpenSession call, in order.
  std::vector<std::string> session_algorithms();
  // The value bytes of every secret that crossed the bus, either way.
  std::vector<std::string> secrets_on_bus();
  int prompts_shown();
  int dismiss_calls();
  // Blocks until the service has received `n` method calls in all.
  void wait_for_calls(int n);

  struct State;
  void count_call();

 private:
  void run(std::function<void()> fn);

  FakeSecretServiceOptions options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::unique_ptr<State> state_;
  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  int calls_ = 0;
  bool ready_ = false;
  std::string unique_name_;
};

}  // namespace vell::testing
