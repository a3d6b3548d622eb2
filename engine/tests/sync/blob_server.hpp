// A sync server's blob store for upload tests, on the loopback test server.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/testing/https_server.hpp"

namespace vell::testing {

// A server's blob store: HEAD answers 200 for a stored chunk and 404 otherwise; PUT stores the
// body (or answers as `put_reply` says when that is set).
class BlobServer {
 public:
  BlobServer() {
    server_.on_request([this](const RecordedRequest& r) {
      if (r.target == "/v2/info") return server_.info_reply();
      std::lock_guard lock(mu_);
      if (r.method == "HEAD") {
        if (head_reply_) return *head_reply_;
        return chunks_.contains(r.target) ? empty_reply(200) : json_reply(404, R"({"code":"not_found"})");
      }
      if (r.method == "PUT") {
        if (put_reply_) return *put_reply_;
        chunks_[r.target] = r.body;
        return empty_reply(201);
      }
      return json_reply(400, R"({"code":"bad_request"})");
    });
  }
  TestServer& server() { return server_; }
  std::map<std::string, std::string> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  void put_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mu_);
    put_reply_ = std::move(reply);
  }
  void head_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mu_);
    head_reply_ = std::move(reply);
  }
  // Method and target of every request but the probe.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server_.requests()) {
      if (r.target != "/v2/info") out.push_back(r.method + " " + r.target);
    }
    return out;
  }

 private:
  TestServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> chunks_;
  std::optional<Reply> put_reply_;
  std::optional<Reply> head_reply_;
};

}  // namespace vell::testing
