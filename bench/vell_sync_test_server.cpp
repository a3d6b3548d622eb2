// The in-test sync server as a program of its own, for benchmarks that run the client in
// another process (so its memory and time are the client's alone). Not installed.
//
//   vell_sync_test_server --state DIR [--port N] [--open-registration] [--control]
//
// Prints "url {url}" and "pin {sha256}" on their own lines once it listens, then serves until
// SIGINT or SIGTERM. Registration is closed unless asked for; the state in DIR is kept for the
// next start. With --control it serves until its standard input ends instead, and answers the
// line "calls" with the requests served since the last one, a line "call {method} {target}
// {status}" each, then "end": what a benchmark counts.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/base/private_file.hpp"
#include "engine/testing/sync_server/sync_server.hpp"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written 0600 through a fresh file, never through a link planted in the folder: the key is
// the server's private key.
void write_file(const std::filesystem::path& path, const std::string& text) {
  if (auto w = vell::write_file_private(path, text); !w) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), w.error().c_str());
    std::exit(1);
  }
}

// The certificate of the state folder, made on the first start: clients pinned to it find the
// same server after a restart.
vell::testing::TestCert folder_cert(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  vell::testing::TestCert cert;
  cert.cert_pem = read_file(folder / "cert.pem");
  cert.key_pem = read_file(folder / "key.pem");
  cert.sha256 = read_file(folder / "cert.sha256");
  if (cert.cert_pem.empty() || cert.key_pem.empty() || cert.sha256.size() != 64) {
    cert = vell::testing::test_certs().leaf;
    write_file(folder / "cert.pem", cert.cert_pem);
    write_file(folder / "key.pem", cert.key_pem);
    write_file(folder / "cert.sha256", cert.sha256);
  }
  return cert;
}

}  // namespace

int main(int argc, char** argv) {
  vell::testing::SyncServerOptions options;
  options.registration_open = false;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--state" && i + 1 < argc) {
      options.folder = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--open-registration") {
      options.registration_open = true;
    } else if (arg == "--control") {
      control = true;
    } else {
      std::fprintf(stderr, "usage: %s --state DIR [--port N] [--open-registration] [--control]\n",
                   argv[0]);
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

  vell::testing::TestCert cert = folder_cert(options.folder);
  options.cert = &cert;
  vell::testing::SyncServer server(options);
  // The endpoints read the bodies, so they are kept (the test server's switch for dropping
  // them would leave every POST a "bad_request").
  std::printf("url %s\npin %s\n", server.url().c_str(), server.pin().c_str());
  std::fflush(stdout);
  if (control) {
    for (std::string line; std::getline(std::cin, line);) {
      if (line != "calls") continue;
      for (const auto& c : server.calls()) {
        std::printf("call %s %s %d\n", c.method.c_str(), c.target.c_str(), c.status);
      }
      server.clear_calls();
      std::printf("end\n");
      std::fflush(stdout);
    }
    server.stop();
    return 0;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  return 0;
}
