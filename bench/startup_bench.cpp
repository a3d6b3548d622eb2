// Cold start, process start to the main window shown and to the page's app_ready, against a
// minimal WebKitGTK program that shows a one-file page of its own from a custom scheme (the
// platform's floor). Each run is a fresh process with its own web process. Targets: the real
// application's app_ready within 1.2 times the floor's (window shown on app_ready), the bare
// shell within 1.3 times.
//
//   baseline         the minimal program, its window shown at once (before the page loads)
//   baseline_hidden  the minimal program with the shell's policy: the window is created hidden
//                    and shown when the page calls app_ready, so it never shows a blank page
//   shell            run_shell with the embedded front end and only an app_ready command (the
//                    page's boot stops at its first command and still sends app_ready)
//   app              the real vellnote executable with the real front end (data folder, log,
//                    app.json, the account, the threads, the command layer, the page's whole
//                    boot), timed to its app_ready, which shows the window; it reports through
//                    startup-ms.txt (VELLNOTE_STARTUP_PROBE)
//
// Needs a display and a session bus (run under `xvfb-run -a dbus-run-session --`) and to be
// linked with vell_desktop. VELL_BENCH_APP names the executable for `app` (default: the
// vellnote beside this build's bench folder).
#if __has_include(<gtk/gtk.h>) && __has_include(<webkit2/webkit2.h>)

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "desktop/shell/front.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/window.hpp"

extern char** environ;

namespace {

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The child's two instants go to the parent through the descriptor in VELL_BENCH_FD.
struct Report {
  int64_t shown = 0;
  int64_t ipc = 0;
  bool sent = false;
  std::function<void()> quit;

  bool complete() const { return shown != 0 && ipc != 0; }
  void send_if_complete() {
    if (!complete() || sent) return;
    sent = true;
    const char* fd_text = std::getenv("VELL_BENCH_FD");
    if (fd_text == nullptr) return;
    std::string line = std::to_string(shown) + " " + std::to_string(ipc) + "\n";
    ssize_t ignored = write(std::atoi(fd_text), line.data(), line.size());
    (void)ignored;
    if (quit) quit();
  }
};

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* report = static_cast<Report*>(data);
  if (report->shown == 0) report->shown = now_ns();
  report->send_if_complete();
  return FALSE;
}

int shell_child() {
  static Report report;
  std::vector<std::string> args = {"vellnote"};
  auto claim =
      vell::claim_single_instance("com.tessaridge.notebench.p" + std::to_string(getpid()), args);
  vell::SingleInstance* instance = nullptr;
  if (claim) {
    if (auto* primary = std::get_if<vell::InstancePrimary>(&*claim)) {
      instance = primary->service.get();
    }
  }
  auto table = std::make_shared<vell::CommandTable>();
  table->add("app_ready", [](vell::IpcCall& call, vell::IpcReply& reply) {
    if (report.ipc == 0) report.ipc = now_ns();
    vell::show_main_window(call.app);
    reply.resolve(vell::JsonValue());
    report.send_if_complete();
  });
  vell::ShellOptions options;
  options.args = args;
  options.dispatcher = table;
  vell::ShellHooks hooks;
  hooks.setup_after_tray = [](const vell::AppHandle& app) {
    report.quit = [weak = std::weak_ptr<vell::AppShell>(app.shell)] {
      if (auto shell = weak.lock()) shell->quit(0);
    };
    g_signal_connect(app->window(vell::kMainWindowLabel)->gtk_window(), "map-event",
                     G_CALLBACK(on_map), &report);
  };
  int status = vell::run_shell(std::move(options), std::move(hooks), instance);
  return status;
}

// The floor's own page: one file, whose script tells the program that it has started.
constexpr std::string_view kBaselinePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vell Note</title></head>"
    "<body><div id=\"app\">Vell Note</div>"
    "<script>window.vell.invoke('app_ready', {}).catch(() => {});</script></body></html>";

int baseline_child(bool hidden) {
  static Report report;
  static GtkWidget* window = nullptr;
  report.quit = [] { gtk_main_quit(); };
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  // The shell's cache model: one web process and no page cache, the cheapest start there is.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context, "vell",
      [](WebKitURISchemeRequest* request, gpointer) {
        vell::finish_scheme_request(request, 200, {{"Content-Type", "text/html; charset=utf-8"}},
                                    std::string(kBaselinePage));
      },
      nullptr, nullptr);
  webkit_web_context_register_uri_scheme(
      context, "ipc",
      [](WebKitURISchemeRequest* request, gpointer) {
        std::string_view path = webkit_uri_scheme_request_get_path(request);
        if (path == "/app_ready" && report.ipc == 0) report.ipc = now_ns();
        if (path == "/app_ready") gtk_widget_show_all(window);
        vell::finish_scheme_request(request, 200,
                                    {{"Content-Type", "application/json"},
                                     {"Access-Control-Allow-Origin", "vell://localhost"}},
                                    path == "/app_ready" ? "null" : "{}");
        report.send_if_complete();
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vell");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(
      std::string(vell::page_bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), &report);
  if (hidden) {
    gtk_widget_show(GTK_WIDGET(view));
  } else {
    gtk_widget_show_all(window);
  }
  webkit_web_view_load_uri(view, "vell://localhost/index.html");
  gtk_main();
  return 0;
}

struct Sample {
  double shown_ms = 0;
  double ipc_ms = 0;
  bool ok = false;
};

Sample run_child(const char* mode) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string arg = std::string("--child=") + mode;
  std::string fd_env = "VELL_BENCH_FD=" + std::to_string(fds[1]);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(fd_env.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), arg.data(), nullptr};
  const int64_t start = now_ns();
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return {};
  close(fds[1]);
  std::string line;
  char buffer[128];
  pollfd wait{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&wait, 1, 60'000) > 0) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long shown = 0, ipc = 0;
  if (std::sscanf(line.c_str(), "%lld %lld", &shown, &ipc) != 2) return {};
  return {(shown - start) / 1e6, (ipc - start) / 1e6, true};
}

std::string app_path() {
  if (const char* app = std::getenv("VELL_BENCH_APP"); app != nullptr && *app != '\0') return app;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "desktop" /
          "vellnote")
      .string();
}

// The real executable in a data folder of its own (kept across runs: the account exists after
// the untimed first run, as on every start but the very first).
Sample run_app(const std::filesystem::path& data) {
  const auto probe = data / "startup-ms.txt";
  std::filesystem::remove(probe);
  std::string exe = app_path();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("VELLNOTE_DATA_DIR=" + data.string());
  env_text.push_back("VELLNOTE_STARTUP_PROBE=1");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};
  const int64_t start = now_ns();
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return {};
  int64_t ready = 0;
  const int64_t limit = start + 60'000'000'000;
  while (now_ns() < limit) {
    std::error_code ec;
    if (std::filesystem::file_size(probe, ec) > 0 && !ec) {
      ready = now_ns();
      break;
    }
    usleep(500);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (ready == 0) return {};
  // A start is only counted when the quit it is asked for ends cleanly: a crash on the way out
  // is a fault this run would otherwise hide.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "startup_bench: the executable ended with status %d after SIGTERM\n",
                 status);
    return {};
  }
  const double ms = (ready - start) / 1e6;
  return {ms, ms, true};
}

std::map<std::string, std::pair<double, double>> g_means;

void BM_ColdStart(benchmark::State& state, const char* mode) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    state.SkipWithError("no DISPLAY");
    return;
  }
  const bool app = std::string_view(mode) == "app";
  const auto data =
      std::filesystem::temp_directory_path() / ("vell-bench-app-" + std::to_string(getpid()));
  if (app) {
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    if (!run_app(data).ok) {
      state.SkipWithError("the executable did not reach app_ready");
      return;
    }
  }
  double shown_sum = 0, ipc_sum = 0;
  int runs = 0;
  for (auto _ : state) {
    Sample sample = app ? run_app(data) : run_child(mode);
    if (!sample.ok) {
      state.SkipWithError(app ? "the executable did not reach app_ready or did not quit cleanly"
                              : "the child did not report");
      return;
    }
    state.SetIterationTime(sample.ipc_ms / 1000.0);
    shown_sum += sample.shown_ms;
    ipc_sum += sample.ipc_ms;
    ++runs;
  }
  if (app) std::filesystem::remove_all(data);
  state.counters["shown_ms"] = shown_sum / runs;
  state.counters["first_ipc_ms"] = ipc_sum / runs;
  g_means[mode] = {shown_sum / runs, ipc_sum / runs};
}

BENCHMARK_CAPTURE(BM_ColdStart, baseline, "baseline")
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColdStart, baseline_hidden, "baseline_hidden")
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColdStart, shell, "shell")
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColdStart, app, "app")
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("VELL_NO_TRAY", "1", 0);
  if (argc > 1 && std::string_view(argv[1]) == "--child=shell") return shell_child();
  if (argc > 1 && std::string_view(argv[1]) == "--child=baseline") return baseline_child(false);
  if (argc > 1 && std::string_view(argv[1]) == "--child=baseline_hidden") {
    return baseline_child(true);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* a, const char* b, bool shown) {
    if (!g_means.count(a) || !g_means.count(b)) return;
    const auto [a_shown, a_ipc] = g_means[a];
    const auto [b_shown, b_ipc] = g_means[b];
    if (shown) {
      std::printf("%s / %s: window shown %.2fx, first ipc answer %.2fx (target 1.3x)\n", a, b,
                  a_shown / b_shown, a_ipc / b_ipc);
    } else {
      std::printf("%s / %s: app_ready (window shown) %.2fx (target 1.2x)\n", a, b, a_ipc / b_ipc);
    }
  };
  ratio("shell", "baseline", true);
  ratio("shell", "baseline_hidden", true);
  ratio("app", "baseline", false);
  ratio("app", "baseline_hidden", false);
  return 0;
}

#else

#include <cstdio>

// Built without the desktop libraries: bench/CMakeLists.txt links this program with
// vell_desktop to measure.
int main() {
  std::puts("startup_bench: not linked with vell_desktop; nothing to measure");
  return 0;
}

#endif
