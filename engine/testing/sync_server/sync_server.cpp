/*
 * Answers a sync protocol over HTTPS for tests, from an SQLite file, with faults that a test can
 * inject. A request enters through the callbacks set in SyncServer::start() and goes to
 * State::handle(), where the first matching fault rule may drop, delay, hold or replace the
 * answer. State::serve() then finds the route, checks the bearer token where the endpoint asks for
 * one and runs the handler inside a savepoint. The SyncServer methods reach the same State
 * directly, under its mutex, to seed rows, set faults and read the call log. The database is open
 * only between start() and stop(), while State lives on, so faults, log and port carry over a
 * restart.
 */
#include "engine/testing/sync_server/sync_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <random>

#include "engine/crypto/primitives.hpp"
#include "engine/proto/canonical.hpp"
#include "engine/testing/sync_server/server_state.hpp"

namespace vell::testing {
namespace {

// Each table is created only if absent, so opening an existing file keeps its rows and a restarted
// server continues where it stopped. Tokens and devices carry flags instead of being deleted,
// which lets authenticate() tell a revoked device from an unknown one. In changes, the primary key
// gives each space its own sequence, while the UNIQUE constraint keeps the same (doc, actor, ctr)
// from being stored twice under different sequence numbers.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY, keys TEXT NOT NULL, recovery TEXT,
  username TEXT, username_claim TEXT);
CREATE TABLE IF NOT EXISTS devices(id TEXT PRIMARY KEY, user_id TEXT NOT NULL, info TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, device_id TEXT NOT NULL,
  expired INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS codes(code TEXT PRIMARY KEY, kind TEXT NOT NULL, user_id TEXT,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS spaces(id TEXT PRIMARY KEY, info TEXT NOT NULL,
  change_seq INTEGER NOT NULL DEFAULT 0, doc_seq INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS members(space TEXT NOT NULL, user_id TEXT NOT NULL, role TEXT NOT NULL,
  added_at INTEGER NOT NULL, PRIMARY KEY(space, user_id));
CREATE TABLE IF NOT EXISTS roster(space TEXT NOT NULL, n INTEGER NOT NULL, entry TEXT NOT NULL,
  hash TEXT NOT NULL, PRIMARY KEY(space, n));
CREATE TABLE IF NOT EXISTS envelopes(space TEXT NOT NULL, epoch INTEGER NOT NULL,
  user_id TEXT NOT NULL, wrapped TEXT NOT NULL, PRIMARY KEY(space, epoch, user_id));
CREATE TABLE IF NOT EXISTS chain(space TEXT NOT NULL, epoch INTEGER NOT NULL,
  wrapped_prev TEXT NOT NULL, PRIMARY KEY(space, epoch));
CREATE TABLE IF NOT EXISTS docs(space TEXT NOT NULL, id TEXT NOT NULL, info TEXT NOT NULL,
  seq INTEGER NOT NULL, PRIMARY KEY(space, id));
CREATE TABLE IF NOT EXISTS changes(space TEXT NOT NULL, seq INTEGER NOT NULL, doc TEXT NOT NULL,
  actor TEXT NOT NULL, ctr INTEGER NOT NULL, change TEXT NOT NULL, PRIMARY KEY(space, seq),
  UNIQUE(space, doc, actor, ctr));
CREATE TABLE IF NOT EXISTS snapshots(id INTEGER PRIMARY KEY, space TEXT NOT NULL,
  doc TEXT NOT NULL, kind TEXT NOT NULL, snap TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS blobs(space TEXT NOT NULL, blob TEXT NOT NULL, chunk INTEGER NOT NULL,
  data BLOB NOT NULL, PRIMARY KEY(space, blob, chunk));
CREATE TABLE IF NOT EXISTS blob_refs(space TEXT NOT NULL, doc TEXT NOT NULL, blobs TEXT NOT NULL,
  PRIMARY KEY(space, doc));
CREATE TABLE IF NOT EXISTS shares(space TEXT NOT NULL, doc TEXT NOT NULL, user_id TEXT NOT NULL,
  share TEXT NOT NULL, keys TEXT NOT NULL, PRIMARY KEY(space, doc, user_id));
CREATE TABLE IF NOT EXISTS inbox(id INTEGER PRIMARY KEY, user_id TEXT NOT NULL,
  item TEXT NOT NULL);
)sql";

// Malformed escapes are kept as they are rather than refused: "a%2Fb" gives "a/b", but "%4" and
// "%zz" come out unchanged. A '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 2 is the index of the second hex digit, so an escape that ends exactly at the end of the
    // string still counts.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Yields one more piece than there are separators, so an empty input gives one empty piece and
// "/a" gives "" and "a". The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The path and query parameters of `target` when it fits `tmpl` (a template of the endpoint
// table); a query item the template names may be missing.
std::optional<std::map<std::string, std::string, std::less<>>> match(std::string_view tmpl,
                                                                     std::string_view target) {
  // substr(0, npos) takes the whole string, so a template without '?' becomes all path and an
  // empty query.
  auto [tpath, tquery] = [&] {
    size_t q = tmpl.find('?');
    return std::pair{tmpl.substr(0, q),
                     q == std::string_view::npos ? std::string_view{} : tmpl.substr(q + 1)};
  }();
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  auto ts = split(tpath, '/');
  auto ps = split(path, '/');
  // Splitting happens before decoding, so an escaped slash (%2F) inside an id stays within its
  // segment and does not change this count.
  if (ts.size() != ps.size()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  for (size_t i = 0; i < ts.size(); ++i) {
    // A placeholder takes exactly one whole segment and must not be empty. With
    // "/a/{x}?since={n}", the target "/a/7?since=3" gives x = "7" and n = "3", while "/a/" does
    // not match.
    if (ts[i].size() > 2 && ts[i].front() == '{' && ts[i].back() == '}') {
      if (ps[i].empty()) return std::nullopt;
      out[std::string(ts[i].substr(1, ts[i].size() - 2))] = percent_decode(ps[i]);
    } else if (ts[i] != ps[i]) {
      return std::nullopt;
    }
  }
  // Query items are kept under their placeholder's name: "since={n}" gives "n".
  std::map<std::string, std::string, std::less<>> known;
  // Maps the key seen on the wire to the name handlers ask for. A template item without '=' is
  // kept under its own key.
  if (!tquery.empty()) {
    for (auto item : split(tquery, '&')) {
      size_t eq = item.find('=');
      std::string_view ph = eq == std::string_view::npos ? item : item.substr(eq + 1);
      if (ph.size() > 2 && ph.front() == '{') ph = ph.substr(1, ph.size() - 2);
      known[std::string(item.substr(0, eq))] = std::string(ph);
    }
  }
  if (!query.empty()) {
    for (auto item : split(query, '&')) {
      size_t eq = item.find('=');
      auto it = known.find(item.substr(0, eq));
      // A query key the template doesn't name makes the whole target a mismatch, so a misspelt
      // parameter shows up as a 404 instead of being ignored. A key given twice keeps its last
      // value, and a key without '=' gets an empty one.
      if (it == known.end()) return std::nullopt;
      out[it->second] = eq == std::string_view::npos ? "" : percent_decode(item.substr(eq + 1));
    }
  }
  return out;
}

// A free port below the system's range of ephemeral ports. A server that is stopped and started
// again on an ephemeral port may find it taken meanwhile by an outgoing connection: a client's
// retries to that very port are given it as their own end, and connect to themselves.
uint16_t restartable_port() {
  int low = 32768;
  // If the file cannot be opened the extraction leaves `low` untouched, so 32768 stands and the
  // ports tried run from 20768 to 32767.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = std::max(1024, low - 12000);
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = std::uniform_int_distribution<int>(first, low - 1)(pick);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Binding is the whole test; the probe socket never listens and is closed at once, so that the
    // server can take the port itself.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return static_cast<uint16_t>(port);
  }
  // With port 0 the listener gets any port, and SyncServer::start() reads the real number back
  // into the options.
  return 0;  // the system's choice, then
}

bool path_matches(const FaultRule& rule, const RecordedRequest& req) {
  if (!rule.method.empty() && rule.method != req.method) return false;
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  if (!rule.path.empty() && rule.path.back() == '*') {
    return path.starts_with(std::string_view(rule.path).substr(0, rule.path.size() - 1));
  }
  return rule.path.empty() || path == rule.path;
}

}  // namespace

// ---- Call -----------------------------------------------------------------------------------

const std::string& Call::param(std::string_view name) const {
  // Static, so that the reference returned for a missing name stays valid after the call.
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

// The whole text has to be a number: "12" and "-5" are read, while "", "12x", "+5" and values
// beyond 64 bits give the fallback. A caller can't tell a bad value from a missing one.
int64_t Call::number(std::string_view name, int64_t fallback) const {
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  int64_t value = 0;
  const char* end = it->second.data() + it->second.size();
  auto [ptr, ec] = std::from_chars(it->second.data(), end, value);
  return ec == std::errc() && ptr == end && !it->second.empty() ? value : fallback;
}

std::vector<std::string> Call::list(std::string_view name) const {
  std::vector<std::string> out;
  auto it = params.find(name);
  // split() would turn an empty value into a list of one empty string, so that case returns early.
  // Empty items between commas, as in "a,,b", are kept.
  if (it == params.end() || it->second.empty()) return out;
  for (auto item : split(it->second, ',')) out.emplace_back(item);
  return out;
}

Reply error_reply(int status, std::string_view code, std::string_view message) {
  JsonObject o;
  o.insert("code", JsonValue(std::string(code)));
  o.insert("message", JsonValue(std::string(message)));
  return json_reply(status, json_to_string(o));
}

// ---- storage --------------------------------------------------------------------------------

void SyncServer::State::open_db() {
  std::filesystem::create_directories(options.folder);
  auto opened = Db::open((options.folder / "sync-server.db").string(),
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) VELL_PANIC("sync server: " + opened.error().text());
  db = std::move(*opened);
  // synchronous=OFF skips waiting for the disk on each commit. Committed rows survive the end of
  // the process, though not necessarily a power loss.
  if (auto r = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"); !r)
    VELL_PANIC("sync server: " + r.error().text());
  if (auto r = db.exec(kSchema); !r) VELL_PANIC("sync server: " + r.error().text());
}

// Milliseconds since the Unix epoch, or the fixed value given to set_now_ms(), which stands still
// until it is changed.
int64_t SyncServer::State::now() const {
  if (now_override) return *now_override;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 24 random bytes encode to exactly 32 base64url characters (24 / 3 * 4), so no padding is needed.
std::string SyncServer::State::fresh_token() { return b64url_encode(random_bytes(24)); }

// ---- requests -------------------------------------------------------------------------------

const std::vector<SyncServer::State::Route>& SyncServer::State::routes() {
  namespace e = endpoint;
  using S = State;
  static const std::vector<Route> table = {
      {e::create_account.desc, &S::create_account},
      {e::me.desc, &S::me},
      {e::get_recovery.desc, &S::get_recovery},
      {e::put_recovery.desc, &S::put_recovery},
      {e::create_enroll_code.desc, &S::create_enroll_code},
      {e::recovery_fetch.desc, &S::recovery_fetch},
      {e::enroll_device.desc, &S::enroll_device},
      {e::list_devices.desc, &S::list_devices},
      {e::revoke_device.desc, &S::revoke_device},
      {e::rename_device.desc, &S::rename_device},
      {e::user_keys.desc, &S::user_keys},
      {e::send_inbox.desc, &S::send_inbox},
      {e::inbox_since.desc, &S::inbox_since},
      {e::set_username.desc, &S::set_username},
      {e::clear_username.desc, &S::clear_username},
      {e::lookup_username.desc, &S::lookup_username},
      {e::create_space.desc, &S::create_space},
      {e::set_space_meta.desc, &S::set_space_meta},
      {e::delete_space.desc, &S::delete_space},
      {e::roster.desc, &S::roster},
      {e::append_roster.desc, &S::append_roster},
      {e::space_keys.desc, &S::space_keys},
      {e::rotate_space_keys.desc, &S::rotate_space_keys},
      {e::members.desc, &S::members},
      {e::docs_since.desc, &S::docs_since},
      {e::create_docs.desc, &S::create_docs},
      {e::upload_doc_key.desc, &S::upload_doc_key},
      {e::delete_doc.desc, &S::delete_doc},
      {e::move_doc.desc, &S::move_doc},
      {e::put_blob_refs.desc, &S::put_blob_refs},
      {e::grant_shares.desc, &S::grant_shares},
      {e::unshare_doc.desc, &S::unshare_doc},
      {e::space_invites.desc, &S::space_invites},
      {e::space_requests.desc, &S::space_requests},
      {e::my_requests.desc, &S::my_requests},
      {e::changes_since.desc, &S::changes_since},
      {e::push_changes.desc, &S::push_changes},
      {e::space_snapshots.desc, &S::space_snapshots},
      {e::doc_snapshots.desc, &S::doc_snapshots},
      {e::put_doc_snapshot.desc, &S::put_doc_snapshot},
      {e::blob_chunk_exists.desc, &S::blob_chunk_exists},
      {e::upload_blob_chunk.desc, &S::upload_blob_chunk},
      {e::download_blob.desc, &S::download_blob},
  };
  return table;
}

// Returns nothing when the call may go on and the 401 reply otherwise. The token leads to a device
// and the device to its user; both end up in `call` for the handler and the log.
std::optional<Reply> SyncServer::State::authenticate(Call& call) {
  auto auth = call.req.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) {
    return error_reply(401, "unauthorized", "no token");
  }
  // Skips the 7 characters of "Bearer ", whose presence was just checked.
  std::string token = auth->substr(7);
  std::optional<std::string> device;
  int64_t expired = 0;
  each(
      "SELECT device_id, expired FROM tokens WHERE token = ?1",
      [&](Stmt& st) {
        device = std::string(st.column_text(0));
        expired = st.column_int64(1);
      },
      token);
  // Expired and unknown tokens get the same answer on purpose of the shared code "unauthorized";
  // only a revoked device has a code of its own, below.
  if (!device || expired) return error_reply(401, "unauthorized", "unknown or expired token");
  std::optional<std::string> user;
  int64_t revoked = 0;
  each(
      "SELECT user_id, revoked FROM devices WHERE id = ?1",
      [&](Stmt& st) {
        user = std::string(st.column_text(0));
        revoked = st.column_int64(1);
      },
      *device);
  if (!user) return error_reply(401, "unauthorized", "unknown device");
  // Filled in before the revocation check, so that the log entry for a refused request from a
  // revoked device still names its user and device.
  call.user = *user;
  call.device = *device;
  if (revoked) return error_reply(401, "device_revoked", "this device was revoked");
  return std::nullopt;
}

Reply SyncServer::State::serve(const RecordedRequest& req) {
  // Held until the reply is built, so requests run one at a time and a handler sees no half-done
  // work of another. Anything called from here must not take `mu` again.
  std::lock_guard lock(mu);
  SyncCall logged{"", req.method, req.target, "", "", 0};
  Reply reply;
  bool matched = false;
  // Answered without a token, a savepoint or a route entry; the loop below then stops at its first
  // check because `matched` is set.
  if (req.method == "GET" && req.target == "/v2/info") {
    matched = true;
    logged.endpoint = "info";
    ServerInfoV2 info;
    info.protocols = {2};
    info.name = options.name;
    info.server_version = "test";
    // The shifts give mebibytes: 64 << 20 is 67,108,864 bytes, 8 << 20 is 8 MiB and 16 << 20 is 16
    // MiB.
    info.max_object_bytes = 64 << 20;
    info.max_blob_chunk_bytes = 8 << 20;
    info.max_page_limit = 1000;
    info.registration_open = options.registration_open;
    info.registration = options.registration_open ? "open" : "code";
    info.max_change_bytes = 16 << 20;
    info.max_snapshot_bytes = 64 << 20;
    reply = record_reply(info);
  }
  for (const auto& route : routes()) {
    if (matched) break;
    // A known path with the wrong method is passed over like an unknown path and ends as a 404.
    if (route.desc.method != req.method) continue;
    auto params = match(route.desc.path, req.target);
    if (!params) continue;
    // Set before the token check, so a refused call is logged under its endpoint and keeps its 401
    // rather than turning into a 404.
    matched = true;
    logged.endpoint = std::string(route.desc.name);
    Call call{req, std::move(*params), "", ""};
    if (route.desc.auth == EndpointAuth::Bearer) {
      if (auto refused = authenticate(call)) {
        reply = std::move(*refused);
        logged.user = call.user;
        logged.device = call.device;
        break;
      }
    }
    auto sp = Savepoint::begin(db);
    if (!sp) VELL_PANIC("sync server: " + sp.error().text());
    // The detour is taken only for pushes and only while a rejection is set; otherwise the handler
    // sees the request untouched.
    reply = route.handler == &State::push_changes && !rejections.empty()
                ? push_with_rejections(call)
                : (this->*route.handler)(call);
    // Only a reply below 400 commits. A handler may therefore write first and fail later, as its
    // writes are kept only if it reports success.
    if (reply.status < 400) {
      if (auto r = sp->commit(); !r) VELL_PANIC("sync server: " + r.error().text());
    }
    logged.user = call.user;
    logged.device = call.device;
  }
  if (!matched) reply = error_reply(404, "not_found", "no such endpoint");
  logged.status = reply.status;
  calls.push_back(std::move(logged));
  return reply;
}

// Takes the changes of refused documents out of the push, lets push_changes() handle the others
// and merges both sets of results in the order sent. If the first of changes A, B, C is refused, B
// and C are pushed, and the answer lists A's refusal, then the results for B and C. Refused
// changes never reach push_changes(). Runs with `mu` held by serve().
Reply SyncServer::State::push_with_rejections(Call& call) {
  auto body = body_of<PushChangesBody>(call);
  if (!body) return body.error();
  const std::string& space = call.param("space");
  PushChangesBody rest;
  // One slot per change sent: a filled slot holds a refusal, an empty one waits for the next
  // result from push_changes().
  std::vector<std::optional<PushChangeResult>> slots;
  for (ChangeDto& ch : body->changes) {
    auto refused = rejections.find({space, ch.doc});
    if (refused == rejections.end()) {
      slots.emplace_back();
      rest.changes.push_back(std::move(ch));
      continue;
    }
    PushChangeResult r;
    r.doc = ch.doc;
    r.actor = ch.actor;
    r.ctr = ch.ctr;
    r.status = "rejected";
    r.code = refused->second.code;
    r.message = refused->second.message;
    slots.push_back(std::move(r));
  }
  // push_changes() reads its changes from the request body, so it gets a copy of the request whose
  // body holds only the remaining ones.
  RecordedRequest served = call.req;
  served.body = record_to_json(rest);
  Call inner{served, call.params, call.user, call.device};
  Reply reply = push_changes(inner);
  // An error for the remaining changes becomes the answer to the whole push, and the refusals are
  // not reported.
  if (reply.status >= 400) return reply;
  auto answered = from_json_text<PushChangesResponse>(reply.body);
  if (!answered) VELL_PANIC("sync server: own push answer does not read");
  PushChangesResponse out;
  size_t next = 0;
  for (auto& slot : slots) {
    if (slot) {
      out.results.push_back(std::move(*slot));
    } else if (next < answered->results.size()) {
      out.results.push_back(std::move(answered->results[next++]));
    }
  }
  // What a fault added beyond the changes sent (an extra result) stays at the end.
  for (; next < answered->results.size(); ++next)
    out.results.push_back(std::move(answered->results[next]));
  out.latest_seq = answered->latest_seq;
  return record_reply(out);
}

// Applies at most one fault per request: the earliest added rule that matches. The rule is copied
// and the lock released before acting on it, because serve() takes `mu` itself.
Reply SyncServer::State::handle(const RecordedRequest& req) {
  std::optional<FaultRule> fault;
  {
    std::lock_guard lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!path_matches(*it, req)) continue;
      fault = *it;
      // Counts down only from a positive number: times = 2 affects two requests and is then
      // erased, while times = 0 stays until clear_faults(). `it` is invalid after the erase, hence
      // the copy above and the break below.
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      break;
    }
  }
  using K = FaultRule::Kind;
  // Logs a request that never reached serve(). The endpoint stays empty because no route was
  // looked up, so count() doesn't find it under an endpoint name.
  auto log_unanswered = [&](int status) {
    std::lock_guard lock(mu);
    calls.push_back(SyncCall{"", req.method, req.target, "", "", status});
  };
  if (!fault) return serve(req);
  switch (fault->kind) {
    case K::Drop: {
      log_unanswered(0);
      Reply r;
      r.fault = Reply::Fault::Close;
      return r;
    }
    // Unlike Drop, the request takes full effect and only the answer is lost, so a client that
    // retries meets the result of its own first attempt.
    case K::DropAnswer: {
      serve(req);
      {
        std::lock_guard lock(mu);
        calls.back().status = 0;
      }
      Reply r;
      r.fault = Reply::Fault::Close;
      return r;
    }
    // Served at once and sent late: the answer shows the state at arrival, whereas Hold below
    // shows the state at release.
    case K::Delay: {
      Reply r = serve(req);
      r.delay = fault->delay;
      return r;
    }
    case K::Hold: {
      Reply r;
      r.gate = fault->gate;
      // The state this request reads and writes is that after the release.
      r.produce = [this, req] { return serve(req); };
      return r;
    }
    case K::Status: {
      log_unanswered(fault->status);
      // An empty body gives an HTML page, which lets a test see how a client copes with an error
      // that isn't the protocol's JSON.
      if (fault->body.empty()) return html_reply(fault->status);
      return json_reply(fault->status, fault->body);
    }
  }
  return serve(req);
}

// ---- the server -----------------------------------------------------------------------------

SyncServer::SyncServer(SyncServerOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  start();
}

SyncServer::~SyncServer() { stop(); }

// Does nothing if already running. The database is opened before the listener exists, so the first
// request finds it ready.
void SyncServer::start() {
  if (http_) return;
  state_->open_db();
  // Chosen on the first start only. The port is stored in the options, so a later start asks for
  // the same one and url() stays the same.
  if (state_->options.port == 0) state_->options.port = restartable_port();
  TestServer::Options o;
  o.port = state_->options.port;
  o.cert = state_->options.cert;
  http_ = std::make_unique<TestServer>(o);
  state_->options.port = http_->port();
  // The callbacks hold their own shared pointer to the state instead of `this`, so the state lives
  // for as long as any of them does.
  auto state = state_;
  http_->on_request([state](const RecordedRequest& req) { return state->handle(req); });
  http_->on_upgrade([state](const RecordedRequest& req) { return state->upgrade(req); });
  http_->on_websocket_message([state](uint64_t connection, const std::string& text) {
    state->socket_message(connection, text);
  });
  http_->on_websocket_open([state](uint64_t connection) { state->socket_open(connection); });
  http_->on_websocket_close([state](uint64_t connection) { state->socket_closed(connection); });
  std::lock_guard lock(state_->mu);
  // Published last and under the lock; stop() sets it back to null before the listener goes away.
  state_->http = http_.get();
}

// The order matters: first the state forgets the listener and its sockets, then the listener ends,
// and the database closes last because requests still running need it.
void SyncServer::stop() {
  if (!http_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->http = nullptr;
    state_->sockets.clear();
  }
  // Called without `mu`, since request callbacks take it; waiting here for such a callback with
  // the lock held would deadlock.
  http_->stop();
  http_.reset();
  std::lock_guard lock(state_->mu);
  state_->db.close();
}

bool SyncServer::running() const { return http_ != nullptr; }

// Rows in the file, fault rules, the call log and the clock override all survive; open sockets do
// not. A reference obtained from http() before this is no longer valid.
void SyncServer::restart() {
  stop();
  start();
}

// Valid only while running() is true, because it dereferences the listener.
TestServer& SyncServer::http() { return *http_; }

std::string SyncServer::url() const {
  return "https://127.0.0.1:" + std::to_string(state_->options.port);
}
std::string SyncServer::pin() const {
  return state_->options.cert ? state_->options.cert->sha256 : test_certs().leaf.sha256;
}
uint16_t SyncServer::port() const { return state_->options.port; }
const std::filesystem::path& SyncServer::folder() const { return state_->options.folder; }

void SyncServer::set_registration_open(bool open) {
  std::lock_guard lock(state_->mu);
  state_->options.registration_open = open;
}

// The code belongs to no user and INT64_MAX keeps it from running out, even with a clock set far
// ahead. Seeding the same code again replaces its row.
void SyncServer::seed_bootstrap_code(std::string code) {
  std::lock_guard lock(state_->mu);
  state_->exec(
      "INSERT OR REPLACE INTO codes(code, kind, user_id, expires_at) VALUES(?1, "
      "'bootstrap', NULL, ?2)",
      code, INT64_MAX);
}

void SyncServer::seed_enroll_code(std::string user, std::string code) {
  std::lock_guard lock(state_->mu);
  state_->exec(
      "INSERT OR REPLACE INTO codes(code, kind, user_id, expires_at) VALUES(?1, "
      "'enroll', ?2, ?3)",
      code, user, INT64_MAX);
}

// Gives the device id first and the user id second, or nothing for an unknown token. The expired
// and revoked flags are not looked at, so a token that authenticate() refuses still has an owner
// here.
std::optional<std::pair<std::string, std::string>> SyncServer::token_owner(
    std::string_view token) const {
  std::lock_guard lock(state_->mu);
  std::optional<std::pair<std::string, std::string>> out;
  state_->each(
      "SELECT d.id, d.user_id FROM tokens t JOIN devices d ON d.id = t.device_id WHERE t.token "
      "= ?1",
      [&](Stmt& st) {
        out = {std::string(st.column_text(0)), std::string(st.column_text(1))};
      },
      token);
  return out;
}

// Sets the flag and keeps the row; the next request with this token gets a 401.
void SyncServer::expire_token(std::string_view token) {
  std::lock_guard lock(state_->mu);
  state_->exec("UPDATE tokens SET expired = 1 WHERE token = ?1", token);
}

// An empty value returns to the system clock.
void SyncServer::set_now_ms(std::optional<int64_t> now) {
  std::lock_guard lock(state_->mu);
  state_->now_override = now;
}

// Reads the counter kept in the space's row, not the highest stored change, and gives 0 for an
// unknown space.
int64_t SyncServer::latest_seq(std::string_view space) const {
  std::lock_guard lock(state_->mu);
  return state_->integer("SELECT change_seq FROM spaces WHERE id = ?1", space).value_or(0);
}

int64_t SyncServer::roster_head(std::string_view space) const {
  std::lock_guard lock(state_->mu);
  return state_->head_n(space);
}

std::vector<ChangeDto> SyncServer::stored_changes(std::string_view space) const {
  std::lock_guard lock(state_->mu);
  return state_->records<ChangeDto>("SELECT change FROM changes WHERE space = ?1 ORDER BY seq",
                                    space);
}

// Goes straight to storage without serve(), so neither the token check nor the rules of
// reject_pushes() apply.
void SyncServer::store_changes(std::string_view space, const std::vector<ChangeDto>& changes) {
  std::lock_guard lock(state_->mu);
  for (const auto& c : changes) state_->store_change(space, c);
}

void SyncServer::list_doc_deleted(std::string_view space, std::string_view doc) {
  std::lock_guard lock(state_->mu);
  auto info = state_->doc_info(space, doc);
  // A document the server doesn't know yet gets a new entry, so a deletion can also be listed for
  // one that was never created.
  if (!info) {
    info.emplace();
    info->id = std::string(doc);
    info->kind = "page";
  }
  info->deleted = true;
  state_->save_doc(space, *info);
}

void SyncServer::bump_doc_key_version(std::string_view space, std::string_view doc) {
  std::lock_guard lock(state_->mu);
  auto info = state_->doc_info(space, doc);
  if (!info) return;
  info->key_version += 1;
  // Repeats the last wrapped key under the new number: with versions up to 3, an entry for version
  // 4 is added that differs from the third only in `v`. Without wrapped keys only the counter
  // moves, and an unknown document is left alone.
  if (!info->wrapped_keys.empty()) {
    KeyRecord next = info->wrapped_keys.back();
    next.v = info->key_version;
    info->wrapped_keys.push_back(std::move(next));
  }
  state_->save_doc(space, *info);
}

// Only a set in memory changes; the membership rows stay as they are, and clear_faults() makes the
// space visible again.
void SyncServer::hide_space_from_me(std::string_view space, bool hidden) {
  std::lock_guard lock(state_->mu);
  if (hidden) {
    state_->hidden_spaces.insert(std::string(space));
  } else {
    state_->hidden_spaces.erase(std::string(space));
  }
}

void SyncServer::add_to_me(std::string_view user, SpaceMembership membership) {
  std::lock_guard lock(state_->mu);
  state_->extra_memberships.emplace(std::string(user), std::move(membership));
}

void SyncServer::list_doc(std::string_view space, DocInfo info) {
  std::lock_guard lock(state_->mu);
  state_->save_doc(space, info);
}

// Deletes the membership row alone. The roster entries and key envelopes of that user remain.
void SyncServer::remove_member(std::string_view space, std::string_view user) {
  std::lock_guard lock(state_->mu);
  state_->exec("DELETE FROM members WHERE space = ?1 AND user_id = ?2", space, user);
}

void SyncServer::members_without_keys(std::string_view space, bool without) {
  std::lock_guard lock(state_->mu);
  if (without) {
    state_->keyless_members.insert(std::string(space));
  } else {
    state_->keyless_members.erase(std::string(space));
  }
}

void SyncServer::add_fault(FaultRule rule) {
  std::lock_guard lock(state_->mu);
  // handle() passes the rule's gate on to the reply, so a Hold rule needs one even if the caller
  // gave none.
  if (rule.kind == FaultRule::Kind::Hold && !rule.gate) rule.gate = std::make_shared<ReplyGate>();
  state_->faults.push_back(std::move(rule));
}

std::shared_ptr<ReplyGate> SyncServer::hold(std::string method, std::string path, int times) {
  FaultRule rule;
  rule.method = std::move(method);
  rule.path = std::move(path);
  rule.kind = FaultRule::Kind::Hold;
  rule.times = times;
  rule.gate = std::make_shared<ReplyGate>();
  // Copied before the rule is moved away, so the caller and the rule share one gate. If `times` is
  // above 1, all the requests held by this rule wait on that same gate. No lock is taken here
  // because add_fault() takes it.
  auto gate = rule.gate;
  add_fault(std::move(rule));
  return gate;
}

// Also undoes the hidden spaces, keyless members and added memberships, but leaves stored rows,
// the call log and the clock override. A request already held keeps its gate, as handle() copied
// the rule.
void SyncServer::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
  state_->page_faults.clear();
  state_->push_faults.clear();
  state_->rejections.clear();
  state_->hidden_spaces.clear();
  state_->keyless_members.clear();
  state_->extra_memberships.clear();
  state_->live_faults = {};
  state_->held_events.clear();
}

void SyncServer::reject_pushes(std::string_view space, std::string_view doc,
                               std::optional<std::string> code,
                               std::optional<std::string> message) {
  std::lock_guard lock(state_->mu);
  // Setting the same space and document again replaces the code and message. There is no count:
  // push_with_rejections() doesn't use the entry up.
  state_->rejections[{std::string(space), std::string(doc)}] = {std::move(code),
                                                                std::move(message)};
}

void SyncServer::set_page_fault(std::string_view space, PageFault fault, int times) {
  std::lock_guard lock(state_->mu);
  // One fault per space; a later call replaces both the kind and the remaining count.
  state_->page_faults[std::string(space)] = {fault, times};
}

void SyncServer::set_push_fault(std::string_view space, PushFault fault, int times) {
  std::lock_guard lock(state_->mu);
  state_->push_faults[std::string(space)] = {fault, times};
}

// Returns a copy, so a test can walk through it while further requests are being logged.
std::vector<SyncCall> SyncServer::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

// Compares endpoint names, so requests refused with an error status count too, as do those whose
// answer was dropped after serving.
size_t SyncServer::count(std::string_view endpoint) const {
  std::lock_guard lock(state_->mu);
  return static_cast<size_t>(
      std::count_if(state_->calls.begin(), state_->calls.end(),
                    [&](const SyncCall& c) { return c.endpoint == endpoint; }));
}

void SyncServer::clear_calls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

}  // namespace vell::testing
