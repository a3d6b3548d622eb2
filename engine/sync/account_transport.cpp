#include "engine/sync/account_transport.hpp"

#include <algorithm>
#include <optional>

#include "engine/repo/keystore.hpp"

namespace vell {

TransportPtr account_transport(const AccountCredentials& credentials, TransportOptions options) {
  if (credentials.endpoints && !credentials.endpoints->empty()) {
    return transport_from_endpoints(*credentials.endpoints, std::move(options));
  }
  return transport_new(credentials.servers, credentials.cert_sha256, {}, std::move(options));
}

void apply_server_list(AccountCredentials& credentials, const std::vector<std::string>& endpoints,
                       const std::vector<std::string>& public_endpoints) {
  credentials.servers = endpoints;
  if (public_endpoints.empty() && !credentials.endpoints) return;
  std::vector<ServerEndpoint> list;
  for (const auto& url : endpoints) {
    ServerEndpoint e{url, std::nullopt};
    bool is_public =
        std::find(public_endpoints.begin(), public_endpoints.end(), url) != public_endpoints.end();
    if (!is_public && !credentials.cert_sha256.empty()) e.cert_sha256 = credentials.cert_sha256;
    list.push_back(std::move(e));
  }
  credentials.endpoints = std::move(list);
}

namespace {

// One writer at a time on the blocking pool; reports that come while it writes leave only the
// newest snapshot pending.
struct CredentialWriter {
  std::shared_ptr<Guarded<Repo>> repo;
  // Weak: the runtime's pending tasks hold the engine, whose transport holds this writer, so a
  // strong reference would keep the runtime, and all it holds, alive for ever.
  std::weak_ptr<Runtime> runtime;
  std::mutex mu;
  std::optional<AccountCredentials> pending;
  bool running = false;

  static void submit(const std::shared_ptr<CredentialWriter>& self, AccountCredentials snapshot) {
    {
      std::lock_guard lock(self->mu);
      self->pending = std::move(snapshot);
      if (self->running) return;
      self->running = true;
    }
    auto write = [self] {
      for (;;) {
        std::optional<AccountCredentials> next;
        {
          std::lock_guard lock(self->mu);
          if (!self->pending) {
            self->running = false;
            return;
          }
          next = std::move(self->pending);
          self->pending.reset();
        }
        auto guard = self->repo->lock();
        (void)syncstore_save_account(*guard, *next);  // a failed write is dropped
      }
    };
    // A runtime already gone is an application shutting down: the list is written here.
    if (std::shared_ptr<Runtime> runtime = self->runtime.lock()) {
      runtime->spawn_blocking(std::move(write));
    } else {
      write();
    }
  }
};

}  // namespace

ServerListListener store_server_list(std::shared_ptr<Guarded<AccountCredentials>> credentials,
                                     std::shared_ptr<Guarded<Repo>> repo,
                                     std::shared_ptr<Runtime> runtime) {
  auto writer = std::make_shared<CredentialWriter>();
  writer->repo = std::move(repo);
  writer->runtime = std::move(runtime);
  return [credentials, writer](std::vector<std::string> endpoints,
                               std::vector<std::string> public_endpoints) {
    AccountCredentials snapshot;
    {
      auto c = credentials->lock();
      apply_server_list(*c, endpoints, public_endpoints);
      snapshot = *c;
    }
    CredentialWriter::submit(writer, std::move(snapshot));
  };
}

}  // namespace vell
