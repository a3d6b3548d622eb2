// One running instance per session. The first launch owns the bus name
// "<app id>.SingleInstance" and serves `ExecuteCallback(as, s)` on a thread of its own with
// its own main context; a later launch finds the name taken, hands its arguments (with the
// desktop activation token, when the launcher gave one) and working folder to the owner and
// ends. The decision is taken right after logging is set up, before storage is touched.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/appdata/data_dir.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vell {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";

// "<id>.SingleInstance".
std::string single_instance_bus_name(std::string_view app_id);
// "/" + the bus name with "." as "/" and then "-" as "_".
std::string single_instance_object_path(std::string_view app_id);

// The arguments a second launch hands over: its own, each as text (invalid UTF-8 replaced),
// and "--vell-activation-token=<token>" when `XDG_ACTIVATION_TOKEN` is set, valid UTF-8 and
// not empty.
std::vector<std::string> handover_args(std::vector<std::string> args, const EnvLookup& env);

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// The running instance's service. Hand-overs that arrive before a handler is set are kept
// and given to the first handler.
class SingleInstance {
 public:
  using Handler = std::function<void(SecondLaunch)>;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Runs on the service thread.
  void set_handler(Handler handler);
  const std::string& bus_name() const { return bus_name_; }

  // Used by the service thread.
  void deliver(SecondLaunch launch);

 private:
  friend struct SingleInstanceClaimer;
  SingleInstance() = default;
  std::string bus_name_;
  std::string object_path_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Handler handler_;
  std::vector<SecondLaunch> pending_;
};

// This process is the first: it runs the service.
struct InstancePrimary {
  std::unique_ptr<SingleInstance> service;
};
// Another instance took this launch over: end with status 0.
struct InstanceHandedOver {};
// No session bus: run alone.
struct InstanceAlone {
  std::string reason;
};
using InstanceClaim = std::variant<InstancePrimary, InstanceHandedOver, InstanceAlone>;

// Claims the name or hands the launch over. An error when the name is owned but the owner
// cannot be reached after a few attempts (the caller should not start a second instance).
// `bus_address` empty: the session bus.
std::expected<InstanceClaim, std::string> claim_single_instance(std::string_view app_id,
                                                                std::vector<std::string> args,
                                                                const EnvLookup& env = process_env,
                                                                std::string_view bus_address = {});

}  // namespace vell
