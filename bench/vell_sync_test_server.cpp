// The in-test sync server as a program of its own, for benchmarks that run the client in
// another process (so its memory and time are the client's alone). Not installed.
//
//   vell_sync_test_server --state DIR [--port N] [--open-registration]
//
// Prints "url {url}" and "pin {sha256}" on their own lines once it listens, then serves until
// SIGINT or SIGTERM. Registration is closed unless asked for; the state in DIR is kept for the
// next start.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/testing/sync_server/sync_server.hpp"

int main(int argc, char** argv) {
  vell::testing::SyncServerOptions options;
  options.registration_open = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--state" && i + 1 < argc) {
      options.folder = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--open-registration") {
      options.registration_open = true;
    } else {
      std::fprintf(stderr, "usage: %s --state DIR [--port N] [--open-registration]\n", argv[0]);
      return 2;
    }
  }
  if (options.folder.empty()) {
    std::fprintf(stderr, "--state DIR is required\n");
    return 2;
  }
  // Taken before the server's thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vell::testing::SyncServer server(options);
  std::printf("url %s\npin %s\n", server.url().c_str(), server.pin().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  return 0;
}
