#include "engine/update/updater.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/tests/update/update_fixture.hpp"

namespace vell {
namespace {

using namespace vell::testing;

TEST(UpdateVersions, NewerOnlyWhenGreater) {
  EXPECT_EQ(version_numbers("2.0.0-beta.1"), (std::vector<uint64_t>{2, 0, 0}));
  EXPECT_EQ(version_numbers("v2.1"), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(version_numbers("+3..99999999999999999999999"), (std::vector<uint64_t>{3, 0, 0}));
  struct Case {
    const char* feed;
    bool newer;
  } cases[] = {{"1.0.12", false}, {"1.0.12-rc1", false}, {"1.0.9", false}, {"1.0.12.0", false},
               {"1.0.13", true},   {"1.1", true},         {"2", true},      {"1.0.12.1", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.feed, "1.0.12") > 0, c.newer) << c.feed;
  }
}

TEST(UpdateNotes, LanguageThenItsNormalFormThenEnglish) {
  const std::map<std::string, std::string> notes = {
      {"en", "English"}, {"es-ES", "Español"}, {"pt-BR", "Português"}, {"fr", "Français"}};
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {{"pt_BR", "Português"}, {"es", "Español"}, {"fr", "Français"},
               {"de", "English"},      {"FR", "English"}};
  for (const Case& c : cases) EXPECT_EQ(notes_for_language(notes, c.lang), c.want) << c.lang;
  EXPECT_EQ(notes_for_language({{"fr", "x"}}, "de"), "");
}

TEST(UpdateStatus, ReasonPhrases) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

TEST(UpdateStateForms, JsonKeepsEveryKeyAndDebugQuotes) {
  EXPECT_EQ(json_to_vec(JsonValue(update_state_to_json(UpdateIdle{}))), R"({"state":"idle"})");
  EXPECT_EQ(json_to_vec(JsonValue(update_state_to_json(UpdateAvailable{"2", "n", {}, {}, {}}))),
            R"({"state":"available","version":"2","notes":"n","kind":null,"page":null,"size":null})");
  EXPECT_EQ(update_state_debug(UpdateFailed{"HTTP 404 \"x\""}),
            R"(Failed { error: "HTTP 404 \"x\"" })");
  EXPECT_EQ(update_state_debug(UpdateAvailable{"2", "", "deb", {}, 5}),
            R"(Available { version: "2", notes: "", kind: Some("deb"), page: None, size: Some(5) })");
  EXPECT_EQ(update_state_debug(UpdateIdle{}), "Idle");
}

// A server that serves one feed and one package, each replaceable between requests.
class UpdateServerTest : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    serve(server_);
  }
  void serve(TestServer& server) {
    server.on_request([this](const RecordedRequest& r) -> Reply {
      std::lock_guard lock(mu_);
      if (r.target == "/note/updates/v3/stable.json") return feed_;
      if (r.target.starts_with("/files/")) return package_reply_;
      return empty_reply(404);
    });
  }
  void set_feed(Reply reply) {
    std::lock_guard lock(mu_);
    feed_ = std::move(reply);
  }
  void set_feed(std::string_view payload_text, std::string_view urls) {
    Reply r;
    r.body = signer_.envelope(payload_text, urls);
    set_feed(std::move(r));
  }
  void set_package(Reply reply) {
    std::lock_guard lock(mu_);
    package_reply_ = std::move(reply);
  }
  std::string feed_url(const TestServer& server) const {
    return server.base_url() + "/note/updates/v3/stable.json";
  }

  TestServer server_;
  std::mutex mu_;
  Reply feed_ = empty_reply(404);
  Reply package_reply_ = empty_reply(404);
  const std::string package_ = std::string(300'000, 'p') + "end of the package";
};

TEST_F(UpdateServerTest, AFeedOfferingAPackageIsDownloadedAndVerified) {
  set_feed(payload("1.1.0", package_), R"({"appimage":"../../../files/Vell%20Note.AppImage?v=2"})");
  Reply p;
  p.body = package_;
  set_package(p);
  auto u = updater(feed_url(server_));

  UpdateState checked = run(check_update_feed(u, "es"));
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(checked)) << update_state_debug(checked);
  const auto& available = std::get<UpdateAvailable>(checked);
  EXPECT_EQ(available.version, "1.1.0");
  EXPECT_EQ(available.notes, "Mejor");
  EXPECT_EQ(available.kind, "appimage");
  EXPECT_EQ(available.size, package_.size());
  EXPECT_EQ(available.page, "https://example.invalid/r");
  EXPECT_EQ(notified_.load(), 2);  // checking, then the result
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("User-Agent"), "VellNote/1.0.12");

  auto path = run(download_update(u));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "Vell_20Note.AppImage");
  std::ifstream in(*path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(sha256_hex_of(got), sha256_hex_of(package_));
  EXPECT_EQ(update_files(), (std::vector<std::string>{"Vell_20Note.AppImage"}));
  UpdateState ready = read_update_state(*u);
  ASSERT_TRUE(std::holds_alternative<UpdateReady>(ready));
  EXPECT_EQ(std::get<UpdateReady>(ready).path, path->string());
  // The package request sets no user agent of its own.
  EXPECT_EQ(server_.requests().back().header("User-Agent"), std::nullopt);
}

TEST_F(UpdateServerTest, APackageThatIsNotTheSignedOneLeavesNothingAndChangesNoState) {
  set_feed(payload("1.1.0", package_), R"({"appimage":"/files/Vell.AppImage"})");
  auto u = updater(feed_url(server_));
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(run(check_update_feed(u, "en"))));
  const std::string before = json_to_vec(JsonValue(update_state_to_json(read_update_state(*u))));

  std::string tampered = package_;
  tampered[1000] = 'q';
  auto with = [](std::string body, Reply::Fault fault = Reply::Fault::None) {
    Reply r;
    r.body = std::move(body);
    r.fault = fault;
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"one byte short", with(package_.substr(1)), "el paquete no coincide con lo firmado"},
      {"tampered", with(tampered), "el paquete no coincide con lo firmado"},
      {"one byte long", with(package_ + "x"), "el paquete es más grande de lo firmado"},
      // Half of this body already passes the signed size, and the rest never comes: the
      // download stops as those bytes arrive, not at the end of the body.
      {"long and stalled", with(package_ + package_ + "xx", Reply::Fault::StallBody),
       "el paquete es más grande de lo firmado"},
      {"404", empty_reply(404), "HTTP 404 Not Found"},
  };
  for (Case& c : cases) {
    set_package(c.reply);
    auto got = run(download_update(u));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(update_files(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(json_to_vec(JsonValue(update_state_to_json(read_update_state(*u)))), before)
        << c.name;
  }
  // A connection cut halfway: the client's own message, and nothing left either.
  set_package(with(package_, Reply::Fault::CutBody));
  auto cut = run(download_update(u));
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().empty());
  EXPECT_EQ(update_files(), std::vector<std::string>{});
  // The release is still there: the next attempt needs no new check.
  set_package(with(package_));
  EXPECT_TRUE(run(download_update(u)));
  EXPECT_EQ(update_files(), (std::vector<std::string>{"Vell.AppImage"}));
}

TEST_F(UpdateServerTest, WhatTheCheckAndTheDownloadRefuse) {
  auto u = updater(feed_url(server_));
  EXPECT_EQ(run(download_update(u)).error(), "primero buscar");

  set_feed(empty_reply(404));
  EXPECT_EQ(update_state_debug(run(check_update_feed(u, "en"))),
            R"(Failed { error: "HTTP 404 Not Found" })");
  // A feed past the envelope's limit is refused after its first 262,145 bytes.
  Reply big;
  big.body = std::string(4 << 20, ' ');
  set_feed(big);
  EXPECT_EQ(update_state_debug(run(check_update_feed(u, "en"))),
            R"(Failed { error: "canal demasiado grande" })");
  EXPECT_FALSE(u->last_release.copy().has_value());

  // Signed for the key but without an address for it: offered without a kind.
  set_feed(payload("1.1.0", package_), R"({"deb":"/files/v.deb"})");
  auto checked = run(check_update_feed(u, "de"));
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(checked));
  EXPECT_EQ(std::get<UpdateAvailable>(checked).kind, std::nullopt);
  EXPECT_EQ(std::get<UpdateAvailable>(checked).size, std::nullopt);
  EXPECT_EQ(std::get<UpdateAvailable>(checked).notes, "Better");
  EXPECT_EQ(run(download_update(u)).error(), "sin URL");

  auto rpm = updater(feed_url(server_), "rpm");
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(run(check_update_feed(rpm, "en"))));
  EXPECT_EQ(run(download_update(rpm)).error(), "sin paquete");
  auto none = updater(feed_url(server_), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(run(check_update_feed(none, "en"))));
  EXPECT_EQ(run(download_update(none)).error(), "sin paquete para este equipo");

  // A feed of the running version: up to date, and the newer offer before it stays.
  set_feed(payload("1.0.12", package_), "{}");
  auto same = run(check_update_feed(u, "en"));
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(same)) << update_state_debug(same);
  EXPECT_EQ(std::get<UpdateAvailable>(same).version, "1.1.0");
  ASSERT_TRUE(u->last_release.copy().has_value());
  EXPECT_EQ(u->last_release.copy()->version, "1.1.0");
}

// A validly signed feed of an older version (replayed, or a channel that went back) is never
// stored and never installed, and leaves a newer offer in place.
TEST_F(UpdateServerTest, AnOlderFeedIsNeitherKeptNorInstalled) {
  Reply p;
  p.body = package_;
  set_package(p);
  auto u = updater(feed_url(server_));
  const std::string urls = R"({"appimage":"/files/Vell.AppImage"})";
  set_feed(payload("0.9.0", package_), urls);
  EXPECT_EQ(update_state_debug(run(check_update_feed(u, "en"))),
            "UpToDate { at: 1700000000000 }");
  EXPECT_FALSE(u->last_release.copy().has_value());
  EXPECT_EQ(run(download_update(u)).error(), "primero buscar");

  set_feed(payload("1.1.0", package_), urls);
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(run(check_update_feed(u, "en"))));
  for (const char* older : {"0.9.0", "1.0.12", "1.0.13"}) {
    set_feed(payload(older, package_), urls);
    auto kept = run(check_update_feed(u, "en"));
    ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(kept)) << older;
    EXPECT_EQ(std::get<UpdateAvailable>(kept).version, "1.1.0") << older;
    EXPECT_EQ(u->last_release.copy()->version, "1.1.0") << older;
  }
  EXPECT_EQ(update_files(), std::vector<std::string>{});

  // What download_update refuses of a stored release, whatever put it there.
  UpdateRelease stored = *u->last_release.copy();
  auto refused = [&](std::string version, UpdateState state) {
    stored.version = std::move(version);
    u->last_release.replace(stored);
    publish_update_state(*u, std::move(state));
    auto got = run(download_update(u));
    return got ? std::string("installed") : got.error();
  };
  struct Case {
    std::string version;
    UpdateState state;
    std::string error;
  };
  auto offer = [](std::string version) {
    UpdateAvailable a;
    a.version = std::move(version);
    return UpdateState(std::move(a));
  };
  const std::vector<Case> cases = {
      {"0.9.0", offer("0.9.0"), "la versión 0.9.0 no es más nueva que la instalada (1.0.12)"},
      {"1.0.12", offer("1.0.12"), "la versión 1.0.12 no es más nueva que la instalada (1.0.12)"},
      {"1.1.0", UpdateUpToDate{1}, "primero buscar"},
      {"1.1.0", UpdateFailed{"x"}, "primero buscar"},
      {"1.1.0", UpdateChecking{}, "primero buscar"},
      {"1.1.0", offer("1.2.0"), "primero buscar"},
      {"1.1.0", UpdateDownloading{"1.1.0", 5, 10}, "installed"},
      {"1.1.0", offer("1.1.0"), "installed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.version, c.state), c.error)
        << c.version << " " << update_state_debug(c.state);
  }
}

TEST_F(UpdateServerTest, PlainHttpOnTheLoopbackAddress) {
  TestServer plain(TestServer::Options{TestServer::Mode::Plain, nullptr});
  serve(plain);
  set_feed(payload("1.1.0", package_, false), R"({"deb":"pkg/vellnote.deb"})");
  Reply p;
  p.body = package_;
  set_package(p);
  const std::string feed = plain.base_url() + "/files/feed/stable.json";
  plain.on_request([this](const RecordedRequest& r) -> Reply {
    std::lock_guard lock(mu_);
    return r.target == "/files/feed/stable.json" ? feed_ : package_reply_;
  });
  auto u = updater(feed, "deb");
  EXPECT_EQ(u->feed_url, feed);
  auto checked = run(check_update_feed(u, "en"));
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(checked)) << update_state_debug(checked);
  auto path = run(download_update(u));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(plain.requests().back().target, "/files/feed/pkg/vellnote.deb");
  EXPECT_EQ(update_files(), (std::vector<std::string>{"vellnote.deb"}));
}

// A clock that moves 40 ms each time it is read: progress then depends only on how often the
// download reads it, never on the speed of the machine.
class TickingClock final : public Clock {
 public:
  time_point now() const override {
    return time_point(std::chrono::milliseconds(40) * ticks_.fetch_add(1));
  }
  time_point peek() const { return time_point(std::chrono::milliseconds(40) * ticks_.load()); }

 protected:
  void start_wait(boost::asio::any_io_executor, time_point, WaitHandler handler) override {
    handler.complete(boost::system::error_code());
  }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

TEST_F(UpdateServerTest, ProgressIsReportedAtMostOncePerPeriod) {
  auto clock = std::make_shared<TickingClock>();
  progress_clock_ = clock;
  const std::string big(24 << 20, 'b');
  set_feed(payload("1.1.0", big), R"({"appimage":"/files/big.AppImage"})");
  Reply p;
  p.shared_body = std::make_shared<const std::string>(big);
  set_package(p);
  auto u = updater(feed_url(server_));
  std::mutex seen_mu;
  std::vector<std::pair<Clock::time_point, UpdateState>> seen;
  u->notifier = [&] {
    std::lock_guard lock(seen_mu);
    seen.emplace_back(clock->peek(), read_update_state(*u));
  };
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(run(check_update_feed(u, "en"))));
  const Clock::time_point start = clock->peek();
  ASSERT_TRUE(run(download_update(u)));
  std::lock_guard lock(seen_mu);
  std::optional<Clock::time_point> last = start;
  size_t reports = 0;
  uint64_t done = 0;
  for (const auto& [at, state] : seen) {
    if (const auto* d = std::get_if<UpdateDownloading>(&state)) {
      ++reports;
      EXPECT_GT(at - *last, std::chrono::milliseconds(300));
      EXPECT_GT(d->done, done);
      EXPECT_EQ(d->total, big.size());
      done = d->done;
      last = at;
    }
  }
  EXPECT_TRUE(std::holds_alternative<UpdateReady>(seen.back().second));
  // Chunks are at most 256 KiB, so the clock was read at least 96 times: 3.8 s of it.
  EXPECT_GT(clock->peek() - start, std::chrono::seconds(3));
  EXPECT_GE(reports, 3u);
}

TEST_F(UpdateServerTest, TheAutomaticCheckRunsAfterAMinuteThenDaily) {
  set_feed(payload("1.0.12", package_), "{}");
  auto clock = std::make_shared<ManualClock>();
  auto u = updater(feed_url(server_));
  std::atomic<bool> enabled{true};
  auto settings = [&enabled] { return AutoUpdateSettings{enabled.load(), "en"}; };
  auto task = rt_->spawn(auto_update_check(u, settings, clock));
  auto feed_requests = [this] { return server_.count("/note/updates/v3/stable.json"); };
  auto wait_requests = [&](size_t n) {
    for (int i = 0; i < 20'000 && feed_requests() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto wait_state = [&](auto pred) {
    for (int i = 0; i < 20'000 && !pred(read_update_state(*u)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  clock->wait_for_waiting(1);
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(feed_requests(), 0u);
  EXPECT_TRUE(std::holds_alternative<UpdateIdle>(read_update_state(*u)));
  clock->advance(std::chrono::seconds(1));
  wait_requests(1);
  EXPECT_EQ(feed_requests(), 1u);
  wait_state([](const UpdateState& s) { return std::holds_alternative<UpdateUpToDate>(s); });
  clock->wait_for_waiting(1);  // the day's wait has begun
  clock->advance(std::chrono::seconds(86'399));
  EXPECT_EQ(feed_requests(), 1u);
  clock->advance(std::chrono::seconds(1));
  wait_requests(2);
  EXPECT_EQ(feed_requests(), 2u);
  // Turned off, the next day's pass makes no request.
  enabled = false;
  for (int i = 0; i < 20'000 && clock->waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock->wait_for_waiting(1);
  clock->advance(std::chrono::seconds(86'400));
  clock->wait_for_waiting(1);
  EXPECT_EQ(feed_requests(), 2u);
  task.abort();
  (void)task.wait();
}

}  // namespace
}  // namespace vell
