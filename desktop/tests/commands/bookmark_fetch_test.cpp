// Bookmark previews fetched from a real HTTP server started by the test: the answer's checks,
// redirects and their limit, and a body far past what is kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "desktop/commands/cmd_files.hpp"
#include "engine/base/runtime.hpp"
#include "engine/testing/https_server.hpp"

namespace vell {
namespace {

using testing::Reply;
using testing::TestServer;

Reply page(std::string body, std::string type = "text/html; charset=utf-8") {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}
Reply redirect(std::string to) {
  Reply r;
  r.status = 302;
  r.headers.emplace_back("Location", std::move(to));
  return r;
}

class BookmarkFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeOptions options;
    options.thread_name = "vell-bm-test";
    auto rt = Runtime::build(options);
    ASSERT_TRUE(rt) << rt.error();
    runtime_ = *rt;
    server_.on_request([this](const testing::RecordedRequest& req) -> Reply {
      const std::string& t = req.target;
      if (t == "/og") {
        return page(
            R"(<META PROPERTY="OG:TITLE" CONTENT="Hola"><meta name="description" content="Primero">)"
            R"(<meta property="og:description" content="Segundo">)");
      }
      if (t == "/missing") return page("<title>no</title>");
      if (t == "/pdf") return page("<title>pdf</title>", "application/pdf");
      if (t == "/caps") return page("<title>caps</title>", "TEXT/HTML");
      if (t.starts_with("/hop/")) {
        int n = std::stoi(t.substr(5));
        if (n == 0) return page("<title>llegada</title>");
        return redirect("/hop/" + std::to_string(n - 1));
      }
      if (t == "/ftp") return redirect("ftp://127.0.0.1/x");
      if (t == "/bomb") {
        Reply r = page("");
        r.fault = Reply::Fault::GzipBomb;
        r.inflated_size = size_t{256} << 20;
        return r;
      }
      if (t == "/agent")
        return page("<title>" + req.header("User-Agent").value_or("") + "</title>");
      Reply r = page("<title>404</title>");
      r.status = 404;
      return r;
    });
  }
  void TearDown() override { runtime_->shutdown(); }

  std::optional<BookmarkPreview> fetch(std::string url) {
    BookmarkFetchOptions options;
    options.loopback = true;
    auto got = runtime_->block_on(fetch_bookmark_preview(std::move(url), options));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  std::string url(std::string_view path) { return server_.base_url() + std::string(path); }

  TestServer server_{TestServer::Options{TestServer::Mode::Plain, nullptr}};
  std::shared_ptr<Runtime> runtime_;
};

TEST_F(BookmarkFetch, AnswersAndRefusals) {
  auto og = fetch(url("/og"));
  ASSERT_TRUE(og);
  EXPECT_EQ(og->title, "Hola");
  EXPECT_EQ(og->desc, "Primero");
  auto agent = fetch(url("/agent"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->title, "Mozilla/5.0 (Vell Note)");

  EXPECT_EQ(fetch(url("/nada")), std::nullopt);  // 404
  EXPECT_EQ(fetch(url("/pdf")), std::nullopt);
  EXPECT_EQ(fetch(url("/caps")), std::nullopt);  // "html" is looked for in lowercase
  const size_t before = server_.request_count();
  EXPECT_EQ(fetch("ftp://127.0.0.1/x"), std::nullopt);
  EXPECT_EQ(fetch("HTTP://127.0.0.1/og"), std::nullopt);
  EXPECT_EQ(server_.request_count(), before);  // no request for either
}

// A bookmark's address comes from the page: it may name the web, never a service listening
// only on this machine or a file.
TEST(BookmarkAddress, OnlyTheWebOffThisMachine) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b#c", true},
      {"http://example.com:8080/", true},
      {"http://10.1.2.3/", true},
      {"http://[2001:db8::1]/", true},
      {"http://127.0.0.1:9/x", false},
      {"http://127.9.9.9/", false},
      {"http://localhost:5432/", false},
      {"http://LocalHost./", false},
      {"http://db.localhost/", false},
      {"http://%6c%6fcalhost/", false},
      {"http://[::1]:631/", false},
      {"http://[::]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://0.0.0.0/", false},
      {"http://2130706433/", false},
      {"http://127.1/", false},
      {"http://0x7f000001/", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"HTTP://example.com/", false},
      {"http://", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bookmark_address_allowed(c.url), c.allowed) << c.url;
}

// What the command does with the page's address: the in-test server on this machine is never
// asked, neither directly nor by name.
TEST_F(BookmarkFetch, TheCommandsFetchNeverReachesThisMachine) {
  const size_t before = server_.request_count();
  const std::string port = url("").substr(url("").rfind(':'));
  for (const std::string& address :
       {url("/og"), "http://localhost" + port + "/og", "http://[::1]" + port + "/og"}) {
    auto got = runtime_->block_on(fetch_bookmark_preview(address));
    ASSERT_TRUE(got) << address;
    EXPECT_EQ(*got, std::nullopt) << address;
  }
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(BookmarkFetch, RedirectsUpToTenAndOnlyToTheWeb) {
  auto ten = fetch(url("/hop/10"));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->title, "llegada");
  EXPECT_EQ(fetch(url("/hop/11")), std::nullopt);
  EXPECT_EQ(fetch(url("/ftp")), std::nullopt);
}

TEST_F(BookmarkFetch, AHugeBodyIsCutAtTheKeptBytes) {
  auto bomb = fetch(url("/bomb"));
  ASSERT_TRUE(bomb);  // the first 400,000 bytes (zeros) were read: a page without a title
  EXPECT_EQ(bomb->title, std::nullopt);
  EXPECT_EQ(bomb->desc, std::nullopt);
}

// One connection on 127.0.0.1 answered with an HTML body of 2 GiB made as it is sent; counts
// the body bytes the socket took until the peer went away or the whole body was sent.
class EndlessPage {
 public:
  EndlessPage() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessPage() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Waits for the answer's end; the body bytes sent.
  uint64_t sent() {
    while (!done_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sent_.load();
  }

  static constexpr uint64_t kBody = uint64_t{2} << 30;

 private:
  void serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) {
      done_ = true;
      return;
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // A peer that stops reading without closing ends the answer too, after 10 s.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kBody) +
        "\r\n\r\n";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::string chunk(64 * 1024, 'a');
    uint64_t total = 0;
    while (total < kBody) {
      const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        peer_closed_ = errno == EPIPE || errno == ECONNRESET;
        break;
      }
      total += static_cast<uint64_t>(n);
      sent_ = total;
    }
    close(fd);
    done_ = true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> peer_closed_{false};

 public:
  bool peer_closed() const { return peer_closed_.load(); }
};

TEST_F(BookmarkFetch, AnEndlessBodyIsNotReadPastWhatIsKept) {
  EndlessPage endless;
  auto got = fetch(endless.url());
  ASSERT_TRUE(got);  // 400,000 bytes of "a": no title, no description
  EXPECT_EQ(got->title, std::nullopt);
  // The transfer stopped and closed the connection: only the socket buffers' worth went out
  // past the kept bytes.
  const uint64_t sent = endless.sent();
  EXPECT_GE(sent, 400000u);
  EXPECT_LT(sent, uint64_t{64} << 20);
  EXPECT_TRUE(endless.peer_closed());
}

}  // namespace
}  // namespace vell
