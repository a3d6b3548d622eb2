/*
 * Runs HTTP requests for coroutines on libcurl's multi-socket interface. `send` checks the
 * headers, fills an easy handle on the caller's task and posts it to the core's strand, where
 * libcurl's timer and socket callbacks drive it. The header and write callbacks fill a
 * mutex-guarded state that the strand shares with the caller: the end of the headers wakes `send`,
 * the end of the transfer wakes `read_body`. A transfer leaves the core's map once, through
 * `finish` when libcurl is done with it or through `remove` when its task is cancelled.
 */
#include "engine/sync/transport_http.hpp"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include <atomic>
#include <map>
#include <mutex>

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crdt/panic.hpp"
#include "engine/base/completion.hpp"

namespace vell {
namespace detail {

using ErrWaiter = Waiter<boost::system::error_code>;

// Shared between the transfer on the strand and the caller's exchange, so it outlives whichever
// goes first. The progress flags are set under `mu`, and a wait tests them under the same lock
// before it stores its waiter, so a wake-up cannot fall between the two. The core is held weakly:
// an answer kept around does not keep the client's connections open.
struct HttpExchangeState {
  std::mutex mu;
  long status = 0;
  HttpHeaders headers;
  std::string version;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string errbuf;
  PinRecord pin;
  bool connected = false;
  std::string body;
  bool over_cap = false;
  bool keep_at_cap = false;
  bool cut_at_cap = false;
  // Two uses: the cap that was exceeded, for the TooLarge error, and, once the exchange is
  // dropped, a running count of body bytes that starts from what the buffer held.
  size_t cap_hit = 0;
  size_t answer_cap = 0;
  size_t error_cap = 0;
  bool abandoned = false;
  bool cancelled = false;
  std::function<bool(std::string_view)> sink;
  bool sink_stopped = false;
  ErrWaiter headers_waiter;
  ErrWaiter done_waiter;
  std::weak_ptr<HttpClientCore> core;
  CURL* easy = nullptr;  // strand only; null once the transfer is gone
};

// What libcurl points into while a request runs. It keeps raw pointers to `errbuf`, to the body
// bytes and to this object as callback data, so a Transfer must stay at one heap address; moving
// the unique_ptr is fine, moving the object is not.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* list = nullptr;
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // a large body, sent without a copy
  std::shared_ptr<HttpExchangeState> state;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Transfer() {
    // The handle goes first: it refers to the header list and the body until it is cleaned up.
    if (easy) curl_easy_cleanup(easy);
    if (list) curl_slist_free_all(list);
  }
};

// Asio's view of a descriptor that belongs to libcurl, used just to wait for readiness. It has to
// be released before it is destroyed, as a stream_descriptor closes what it still holds.
struct Socket {
  explicit Socket(boost::asio::any_io_executor ex) : sd(std::move(ex)) {}
  boost::asio::posix::stream_descriptor sd;
  // Tells apart two sockets that got the same descriptor number. If fd 9 closes with generation 3
  // and a new socket takes fd 9 with generation 4, a late wait of the first carries 3 and
  // `on_ready` drops it.
  uint64_t gen = 0;
  int want = 0;  // CURL_POLL_IN / OUT bits
  // At most one wait per direction is pending; set when the wait or its posted substitute starts,
  // cleared in `on_ready`.
  bool reading = false;
  bool writing = false;
};

struct HttpClientCore : std::enable_shared_from_this<HttpClientCore> {
  HttpClientCore(boost::asio::any_io_executor ex, std::shared_ptr<const TlsConfig> t,
                 HttpClientOptions o)
      : strand(boost::asio::make_strand(ex)),
        timer(strand),
        tls(std::move(t)),
        options(std::move(o)) {}
  // The multi handle is cleaned up while `sockets` still exists, because closing pooled
  // connections calls `on_close`, which looks there. Entries left after that are released, so that
  // Asio does not close their descriptor numbers a second time.
  ~HttpClientCore() {
    transfers.clear();                     // none left in practice: each holds the core alive
    if (multi) curl_multi_cleanup(multi);  // closes the pooled connections
    if (share) curl_share_cleanup(share);
    for (auto& [fd, s] : sockets) s->sd.release();
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  std::shared_ptr<const TlsConfig> tls;
  HttpClientOptions options;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::mutex share_mu[CURL_LOCK_DATA_LAST];
  std::map<curl_socket_t, std::unique_ptr<Socket>> sockets;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;
  // Changed on the strand but read from any thread through `HttpClient::active`, hence atomic.
  std::atomic<size_t> active{0};
  uint64_t next_gen = 1;

  // ---- strand only ----
  void action(curl_socket_t fd, int flags) {
    int running = 0;
    // Transfers can end inside this call, so the finished ones are collected right after it. With
    // CURL_SOCKET_TIMEOUT and no flags, libcurl handles its own expired timeouts.
    curl_multi_socket_action(multi, fd, flags, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The handle and result are passed by value: the message itself does not survive the
      // curl_multi_remove_handle call inside `finish`.
      finish(msg->easy_handle, msg->data.result);
    }
  }

  void finish(CURL* easy, CURLcode result) {
    auto it = transfers.find(easy);
    // Not in the map means the transfer was already taken out, and its waiters must not be
    // completed again.
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    active.fetch_sub(1);
    curl_off_t connect_us = 0;
    curl_off_t app_us = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app_us);
    long request_size = 0;  // bytes of request sent: the connection was there, reused or not
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    bool https = url && std::string_view(url).starts_with("https");
    curl_multi_remove_handle(multi, easy);
    ErrWaiter headers_waiter;
    ErrWaiter done_waiter;
    {
      std::lock_guard lock(t->state->mu);
      auto& s = *t->state;
      s.easy = nullptr;
      s.done = true;
      s.result = result;
      s.errbuf = t->errbuf;
      // A reused connection may report no connect times, so bytes sent count as proof too. For
      // https the TLS handshake must have ended: a TCP connection whose handshake failed has sent
      // no request and has `app_us` 0, so this stays false.
      s.connected = request_size > 0 || (https ? app_us > 0 : connect_us > 0);
      // A transfer that succeeded without the header callback seeing a final block still counts as
      // an answer if libcurl knows a status code; otherwise `send` would report an error with
      // result CURLE_OK.
      if (!s.headers_done && result == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        s.status = code;
        s.headers_done = code > 0;
      }
      // Taken under the lock, completed after it is released, so no handler starts with `mu` held.
      // Both can be present in principle, and each is woken with success: the outcome is read from
      // the state, not from the error code.
      if (s.headers_waiter) headers_waiter = std::move(s.headers_waiter);
      if (s.done_waiter) done_waiter = std::move(s.done_waiter);
    }
    // The request body and libcurl's buffers go before the waiter wakes: woken first, an
    // uploader could have its next 4 MiB chunk made while this one was still held.
    t.reset();
    if (headers_waiter) headers_waiter.complete(boost::system::error_code());
    if (done_waiter) done_waiter.complete(boost::system::error_code());
  }

  // Takes a transfer out before its end (its task was cancelled).
  void remove(CURL* easy) {
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    active.fetch_sub(1);
    curl_multi_remove_handle(multi, easy);
    // No waiter is completed here; the cancellation handler that posted this call has taken its
    // own. The lock is declared after `t`, so it is released before `t` can drop the last
    // reference to the state that holds the mutex.
    std::lock_guard lock(t->state->mu);
    t->state->easy = nullptr;
    t->state->done = true;
    t->state->result = CURLE_ABORTED_BY_CALLBACK;
  }

  void arm(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    Socket& s = *it->second;
    uint64_t gen = s.gen;
    std::weak_ptr<HttpClientCore> weak = weak_from_this();
    // The reactor is edge-triggered: readiness that came while no wait was pending would be
    // lost, so a socket already ready is acted on at once instead of waited for.
    auto ready = [fd](short events) {
      // A poll with zero timeout only asks, it does not block the strand. Errors and hang-ups
      // count as ready, so that libcurl gets to see them at once.
      pollfd p{fd, events, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
    };
    if ((s.want & CURL_POLL_IN) && !s.reading) {
      // Set before the post as well, so that another `arm` in between does not queue the same
      // event twice. Posting rather than calling `on_ready` directly keeps a busy socket from
      // recursing and lets other work on the strand run between its events.
      s.reading = true;
      if (ready(POLLIN)) {
        boost::asio::post(strand, [weak, fd, gen] {
          if (auto core = weak.lock()) core->on_ready(fd, gen, CURL_CSELECT_IN, {});
        });
      } else {
        s.sd.async_wait(
            boost::asio::posix::descriptor_base::wait_read,
            boost::asio::bind_executor(strand, [weak, fd, gen](boost::system::error_code ec) {
              if (auto core = weak.lock()) core->on_ready(fd, gen, CURL_CSELECT_IN, ec);
            }));
      }
    }
    if ((s.want & CURL_POLL_OUT) && !s.writing) {
      s.writing = true;
      if (ready(POLLOUT)) {
        boost::asio::post(strand, [weak, fd, gen] {
          if (auto core = weak.lock()) core->on_ready(fd, gen, CURL_CSELECT_OUT, {});
        });
      } else {
        s.sd.async_wait(
            boost::asio::posix::descriptor_base::wait_write,
            boost::asio::bind_executor(strand, [weak, fd, gen](boost::system::error_code ec) {
              if (auto core = weak.lock()) core->on_ready(fd, gen, CURL_CSELECT_OUT, ec);
            }));
      }
    }
  }

  void on_ready(curl_socket_t fd, uint64_t gen, int flag, boost::system::error_code ec) {
    auto it = sockets.find(fd);
    // The socket was closed, or its number now belongs to a newer one.
    if (it == sockets.end() || it->second->gen != gen) return;
    Socket& s = *it->second;
    if (flag == CURL_CSELECT_IN) s.reading = false;
    if (flag == CURL_CSELECT_OUT) s.writing = false;
    if (ec == boost::asio::error::operation_aborted) {
      arm(fd);
      return;
    }
    int want_bit = flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    // libcurl lost interest while the wait was pending. The flag above is already cleared, so a
    // later `on_socket` can start a fresh wait.
    if (!(s.want & want_bit)) return;
    // An error on the wait is passed on as CURL_CSELECT_ERR, and libcurl finds the cause itself.
    // This call may close the socket and erase its entry, so `s` must not be used after it; `arm`
    // looks the descriptor up again.
    action(fd, ec ? CURL_CSELECT_ERR : flag);
    arm(fd);
  }

  // ---- libcurl callbacks (they run inside curl calls, on the strand) ----
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* core = static_cast<HttpClientCore*>(userp);
    // REMOVE ends the interest, not the socket: the connection may go back to the pool and be
    // watched again later. The entry stays until `on_close` erases it.
    if (what == CURL_POLL_REMOVE) {
      auto it = core->sockets.find(fd);
      if (it != core->sockets.end()) it->second->want = 0;
      return 0;
    }
    auto it = core->sockets.find(fd);
    if (it == core->sockets.end()) {
      auto s = std::make_unique<Socket>(core->strand);
      boost::system::error_code ec;
      // Registers the descriptor with the reactor. This happens once per socket; later changes of
      // interest only update `want`.
      s->sd.assign(fd, ec);
      if (ec) return -1;
      s->gen = core->next_gen++;
      it = core->sockets.emplace(fd, std::move(s)).first;
    }
    // CURL_POLL_INOUT is the IN and OUT bits together (1 | 2 = 3), so `arm` can test each
    // direction by its bit.
    it->second->want = what;
    // Armed after the current curl call returns, never from inside it.
    std::weak_ptr<HttpClientCore> weak = core->weak_from_this();
    boost::asio::post(core->strand, [weak, fd] {
      if (auto c = weak.lock()) c->arm(fd);
    });
    return 0;
  }

  // The callback data is the core and not the transfer, since a pooled connection can be closed
  // long after the transfer that opened it is gone. libcurl leaves the closing to this function.
  static int on_close(void* clientp, curl_socket_t fd) {
    auto* core = static_cast<HttpClientCore*>(clientp);
    auto it = core->sockets.find(fd);
    if (it != core->sockets.end()) {
      it->second->sd.cancel();
      // Without the release, erasing the entry would close the descriptor, and the close below
      // would then hit a number that may already belong to something else.
      it->second->sd.release();
      core->sockets.erase(it);
    }
    return ::close(fd);
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* core = static_cast<HttpClientCore*>(userp);
    core->timer.cancel();
    // A negative timeout means that libcurl wants no timer. Zero still goes through the timer,
    // because libcurl must not be called back from inside its own callback.
    if (timeout_ms < 0) return 0;
    std::weak_ptr<HttpClientCore> weak = core->weak_from_this();
    core->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    core->timer.async_wait(
        boost::asio::bind_executor(core->strand, [weak](boost::system::error_code ec) {
          if (ec) return;
          if (auto c = weak.lock()) c->action(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
  }

  // One mutex per kind of shared data; the access mode is ignored, so readers lock exclusively
  // too. The locks are needed although transfers run on the strand, as `prepare` attaches handles
  // to the share on the callers' tasks.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<HttpClientCore*>(userp)->share_mu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<HttpClientCore*>(userp)->share_mu[data].unlock();
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    std::string_view line(data, len);
    ErrWaiter waiter;
    {
      std::lock_guard lock(t->state->mu);
      auto& s = *t->state;
      if (line.starts_with("HTTP/")) {
        s.headers.clear();  // a new block (after a 1xx)
      } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // The blank line ends an interim block too, but its code is below 200 and the wait goes
        // on. With a 103 followed by a 200, only the end of the second block sets `headers_done`.
        if (code >= 200 && !s.headers_done) {
          s.status = code;
          s.headers_done = true;
          long v = 0;
          curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &v);
          s.version = v == CURL_HTTP_VERSION_2_0 ? "2" : v == CURL_HTTP_VERSION_1_0 ? "1.0" : "1.1";
          if (s.headers_waiter) waiter = std::move(s.headers_waiter);
          // The caller goes on once it has these headers, while the transfer may hold its
          // body until the answer's end: a body sent whole is not needed again, so an
          // uploader does not have its next chunk made while this one is still held.
          curl_off_t sent = 0;
          if (t->shared_body &&
              curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
              sent >= static_cast<curl_off_t>(t->shared_body->size())) {
            t->shared_body.reset();
          }
        }
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
          value.remove_prefix(1);
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
          value.remove_suffix(1);
        if (strncasecmp(name.data(), "content-length", name.size()) == 0 && name.size() == 14 &&
            !s.sink) {
          // Room for the announced body up front, never beyond what the caller accepts.
          size_t announced = std::strtoull(std::string(value).c_str(), nullptr, 10);
          // An announced 1000 bytes reserves 1000; an announced 10 MiB under the default caps
          // reserves 8 MiB, and the buffer grows from there if the bytes really come. A value that
          // does not parse gives 0 and reserves nothing.
          s.body.reserve(
              std::min({announced, std::max(s.answer_cap, s.error_cap), size_t{8} << 20}));
        }
        s.headers.emplace_back(std::string(name), std::string(value));
      }
    }
    if (waiter) waiter.complete(boost::system::error_code());
    return len;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    std::unique_lock lock(t->state->mu);
    auto& s = *t->state;
    // The status is in place by now, as the header block ends before the body starts. It decides
    // which cap applies, and the sink gets no bytes of an error answer: those are buffered, so
    // that the caller can read them.
    bool success = s.status >= 200 && s.status <= 299;
    if (success && s.sink && !s.abandoned) {
      // Only this strand touches the sink; the caller's lock is not held while it works.
      lock.unlock();
      const bool more = s.sink(std::string_view(data, len));
      if (more) return len;
      lock.lock();
      s.sink_stopped = true;
      return 0;  // stops the transfer: CURLE_WRITE_ERROR
    }
    size_t cap = success ? s.answer_cap : s.error_cap;
    // With a cap of 100, 90 bytes held and 20 arriving, 10 are appended and the transfer stops. A
    // body of exactly 100 bytes does not come here and ends normally.
    if (success && s.keep_at_cap && !s.abandoned && s.body.size() + len > cap) {
      s.body.append(data, cap - s.body.size());
      s.cut_at_cap = true;
      return 0;  // stops the transfer: CURLE_WRITE_ERROR, read as a complete cut body
    }
    // The second test is for a dropped exchange, whose buffer is empty: if 50 KiB had come before
    // the drop and the cap is 64 KiB, a piece of 16 KiB makes 66 and stops the transfer.
    if (s.body.size() + len > cap || (s.abandoned && s.cap_hit + len > cap)) {
      s.over_cap = true;
      s.cap_hit = cap;
      return 0;  // stops the transfer: CURLE_WRITE_ERROR
    }
    if (s.abandoned) {
      s.cap_hit += len;
      return len;
    }
    s.body.append(data, len);
    return len;
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    auto core = t->state->core.lock();
    if (!core) return CURLE_ABORTED_BY_CALLBACK;
    core->tls->apply(static_cast<SSL_CTX*>(ssl_ctx), &t->state->pin);
    return CURLE_OK;
  }

  // Builds the easy handle; false when libcurl refuses an option (a bad URL is reported by
  // the transfer itself).
  CURLcode prepare(Transfer& t, HttpRequest& req) {
    CURL* e = t.easy;
    CURLcode rc = CURLE_OK;
    // The first failure sticks: later options are skipped and that code is returned.
    // curl_easy_setopt is variadic, so each value must have the exact type the option expects,
    // which is why numbers are cast to long or curl_off_t.
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_SHARE, share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
    set(CURLOPT_HTTP_VERSION, options.http1_only ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                                 : static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_PIPEWAIT, 1L);
    if (req.fresh_connection) set(CURLOPT_FRESH_CONNECT, 1L);
    // Larger reads for the 4 MiB chunks; libcurl's default of 16 KiB costs a wake-up each.
    set(CURLOPT_BUFFERSIZE, 256L * 1024);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_CLOSESOCKETFUNCTION, &on_close);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
    // The context function sets the trust: the pin alone, or the shared public roots.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_VERIFYPEER, tls->pinned() ? 0L : 1L);
    set(CURLOPT_SSL_VERIFYHOST, tls->pinned() ? 0L : 2L);
    const std::string& m = req.method;
    if (m == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !req.body && !req.shared_body) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      if (req.shared_body) {
        // Moved into the transfer before its address is taken: CURLOPT_POSTFIELDS stores the
        // pointer and copies nothing.
        t.shared_body = std::move(req.shared_body);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.shared_body->size()));
        set(CURLOPT_POSTFIELDS, t.shared_body->data());
      } else if (req.body || m == "POST") {
        // A POST without a body gets an empty one with size 0; with no POSTFIELDS set, the handle
        // would go out as a GET.
        t.body = req.body ? std::move(*req.body) : std::string();
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        set(CURLOPT_POSTFIELDS, t.body.data());
      }
      // Replaces just the method word. A PUT with a body is sent as libcurl's POST under another
      // name, and a DELETE without one as its GET.
      if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    // libcurl's own additions that the protocol does not want: a form content type on a POST
    // without a body, and Expect: 100-continue on large ones.
    bool has_type = false;
    for (const auto& [name, value] : req.headers) {
      if (strcasecmp(name.c_str(), "content-type") == 0) has_type = true;
      std::string line = name + ": " + value;
      // In a libcurl header list "Name:" without a value removes the header, while "Name;" sends
      // it empty. The two lines added after this loop use the first form on purpose.
      if (value.empty()) line = name + ";";
      t.list = curl_slist_append(t.list, line.c_str());
    }
    if (!has_type) t.list = curl_slist_append(t.list, "Content-Type:");
    t.list = curl_slist_append(t.list, "Expect:");
    set(CURLOPT_HTTPHEADER, t.list);
    return rc;
  }
};

}  // namespace detail

using detail::HttpClientCore;
using detail::HttpExchangeState;

// Bytes are compared as unsigned: the UTF-8 byte 0xC3 is 195 and passes, where a signed char would
// make it -61 and refuse it as a control character. An empty value is accepted.
bool http_header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

HttpExchange::HttpExchange(std::shared_ptr<HttpExchangeState> state) : state_(std::move(state)) {}

HttpExchange::~HttpExchange() {
  // A default-constructed or moved-from exchange has no state.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->abandoned = true;
  // The count goes on from the bytes already received, so dropping the answer does not grant the
  // server a second full cap. The swap gives the memory back, which clear() would not.
  state_->cap_hit = state_->body.size();
  std::string().swap(state_->body);
}

// These accessors need an exchange that came from `send`; one that was default-constructed or
// moved from has no state to read.
long HttpExchange::status() const { return state_->status; }
const HttpHeaders& HttpExchange::headers() const { return state_->headers; }
std::string HttpExchange::http_version() const { return state_->version; }

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  for (const auto& [n, v] : state_->headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

namespace {

// Waits on one of the state's two waiters; a cancelled wait takes the transfer out.
template <class Ready, class Token>
auto async_wait_state(std::shared_ptr<HttpExchangeState> state,
                      detail::ErrWaiter HttpExchangeState::*which, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<HttpExchangeState> state,
         detail::ErrWaiter HttpExchangeState::*which, Ready ready) {
        // Fetched before the handler is moved into the waiter, after which it can no longer be
        // asked.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mu);
        // The event may have come before the wait began. The completion is then posted, with the
        // lock already released, instead of stored for a wake-up that has passed.
        if (ready(*state)) {
          lock.unlock();
          detail::post_completion(std::move(handler), boost::system::error_code());
          return;
        }
        (*state).*which = detail::ErrWaiter(std::move(handler));
        lock.unlock();
        if (slot.is_connected()) {
          slot.assign([state, which](boost::asio::cancellation_type) {
            detail::ErrWaiter waiter;
            CURL* easy = nullptr;
            {
              std::lock_guard l(state->mu);
              // If the event won the race the waiter is already gone, and the handler is not
              // completed a second time. `cancelled` covers a transfer still queued for the
              // strand: the posted start sees it and drops the request.
              if ((*state).*which) waiter = std::move((*state).*which);
              easy = state->easy;
              state->cancelled = true;
            }
            if (auto core = state->core.lock(); core && easy) {
              boost::asio::post(core->strand, [core, easy] { core->remove(easy); });
            }
            if (waiter) {
              waiter.complete(boost::system::error_code(boost::asio::error::operation_aborted));
            }
          });
        }
      },
      token, std::move(state), which, std::move(ready));
}

template <class Ready>
boost::asio::awaitable<boost::system::error_code> wait_state(
    std::shared_ptr<HttpExchangeState> state, detail::ErrWaiter HttpExchangeState::*which,
    Ready ready) {
  // as_tuple turns a cancelled wait into a plain error code; the callers throw it as a
  // system_error once they have it.
  auto [ec] = co_await async_wait_state(std::move(state), which, std::move(ready),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

std::string curl_text(CURLcode code) { return curl_easy_strerror(code); }

}  // namespace

boost::asio::awaitable<std::expected<std::string, HttpBodyError>> HttpExchange::read_body() {
  auto ec = co_await wait_state(state_, &HttpExchangeState::done_waiter,
                                [](const HttpExchangeState& s) { return s.done; });
  if (ec) throw boost::system::system_error(ec);
  std::lock_guard lock(state_->mu);
  // Order matters: a stopped sink, a cut body and an exceeded cap all end the transfer with
  // CURLE_WRITE_ERROR, so their flags are tested before `result`, which would report each of them
  // as a network error.
  if (state_->sink_stopped) {
    co_return std::unexpected(HttpBodyError{HttpBodyError::Kind::Stopped, {}, 0});
  }
  if (state_->cut_at_cap) co_return std::move(state_->body);
  if (state_->over_cap) {
    co_return std::unexpected(HttpBodyError{HttpBodyError::Kind::TooLarge, {}, state_->cap_hit});
  }
  if (state_->result != CURLE_OK) {
    co_return std::unexpected(
        HttpBodyError{HttpBodyError::Kind::Network, curl_text(state_->result), 0});
  }
  co_return std::move(state_->body);
}

HttpClient::HttpClient(boost::asio::any_io_executor executor, std::shared_ptr<const TlsConfig> tls,
                       HttpClientOptions options)
    : core_(std::make_shared<HttpClientCore>(std::move(executor), std::move(tls),
                                             std::move(options))) {
  // Must run before the first libcurl handle is made, and once per process however many clients
  // there are.
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto& c = *core_;
  c.multi = curl_multi_init();
  c.share = curl_share_init();
  if (!c.multi || !c.share) VELL_PANIC("http client");
  curl_share_setopt(c.share, CURLSHOPT_LOCKFUNC, &HttpClientCore::lock);
  curl_share_setopt(c.share, CURLSHOPT_UNLOCKFUNC, &HttpClientCore::unlock);
  // Raw pointers to the core are fine as callback data here, because its destructor cleans up both
  // handles.
  curl_share_setopt(c.share, CURLSHOPT_USERDATA, core_.get());
  curl_share_setopt(c.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(c.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_multi_setopt(c.multi, CURLMOPT_SOCKETFUNCTION, &HttpClientCore::on_socket);
  curl_multi_setopt(c.multi, CURLMOPT_SOCKETDATA, core_.get());
  curl_multi_setopt(c.multi, CURLMOPT_TIMERFUNCTION, &HttpClientCore::on_timer);
  curl_multi_setopt(c.multi, CURLMOPT_TIMERDATA, core_.get());
  // Together with CURLOPT_PIPEWAIT, set per request, this lets parallel requests to one HTTP/2
  // server share a connection instead of opening one each.
  curl_multi_setopt(c.multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return core_->options; }
const TlsConfig& HttpClient::tls() const { return *core_->tls; }
// A request counts from the moment the strand starts it, so one just passed to `send` may not show
// yet.
size_t HttpClient::active() const { return core_->active.load(); }

boost::asio::awaitable<std::expected<HttpExchange, HttpSendError>> HttpClient::send(
    HttpRequest request) {
  auto state = std::make_shared<HttpExchangeState>();
  state->answer_cap = request.answer_cap;
  state->keep_at_cap = request.keep_at_cap;
  state->error_cap = request.error_cap;
  state->sink = std::move(request.body_sink);
  state->core = core_;
  for (const auto& [name, value] : request.headers) {
    // Refused before libcurl sees it: a line break inside a value would start a header line of its
    // own.
    if (!http_header_value_ok(value) || !http_header_value_ok(name) || name.empty()) {
      co_return std::unexpected(HttpSendError{static_cast<int>(CURLE_BAD_FUNCTION_ARGUMENT),
                                              curl_text(CURLE_BAD_FUNCTION_ARGUMENT),
                                              "invalid header",
                                              {},
                                              false});
    }
  }
  auto transfer = std::make_unique<detail::Transfer>();
  transfer->state = state;
  transfer->easy = curl_easy_init();
  if (!transfer->easy) VELL_PANIC("http client");
  CURLcode rc = core_->prepare(*transfer, request);
  if (rc != CURLE_OK) {
    std::string own = curl_text(rc);
    co_return std::unexpected(HttpSendError{static_cast<int>(rc), own, own, {}, false});
  }
  // Set before the transfer is handed over, so that a cancellation can name the handle to take
  // out.
  state->easy = transfer->easy;
  auto core = core_;
  // Handed to the strand; the wait below starts after, and sees headers that came first.
  boost::asio::post(core->strand, [core, t = std::move(transfer)]() mutable {
    CURL* easy = t->easy;
    {
      std::lock_guard lock(t->state->mu);
      if (t->state->cancelled) return;  // cancelled before it started
    }
    // In the map before libcurl knows the handle, so that `finish` finds it even when adding
    // fails. Adding does no transfer work itself: libcurl asks for a timer through `on_timer`, and
    // its expiry starts the request.
    core->transfers.emplace(easy, std::move(t));
    core->active.fetch_add(1);
    CURLMcode mc = curl_multi_add_handle(core->multi, easy);
    if (mc != CURLM_OK) core->finish(easy, CURLE_FAILED_INIT);
  });
  auto ec =
      co_await wait_state(state, &HttpExchangeState::headers_waiter,
                          [](const HttpExchangeState& s) { return s.headers_done || s.done; });
  if (ec) throw boost::system::system_error(ec);
  std::unique_lock lock(state->mu);
  // Headers win over a failure that came after them: the caller gets the exchange, and `read_body`
  // reports the error.
  if (state->headers_done) {
    lock.unlock();
    co_return HttpExchange(std::move(state));
  }
  HttpSendError err;
  err.code = static_cast<int>(state->result);
  err.own = curl_text(state->result);
  err.message = err.own;
  // Each cause is added once. If libcurl's detail already contains the pin check's text, the
  // message stays "own / detail"; otherwise it becomes "own / detail / mismatch".
  if (!state->errbuf.empty() && state->errbuf != err.own) err.message += " / " + state->errbuf;
  err.mismatch = state->pin.mismatch;
  if (!err.mismatch.empty() && err.message.find(err.mismatch) == std::string::npos) {
    err.message += " / " + err.mismatch;
  }
  err.connected = state->connected;
  co_return std::unexpected(std::move(err));
}

}  // namespace vell
