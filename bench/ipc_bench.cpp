// Cost of the command dispatcher on a small call: name resolution, reading the body and
// decoding its arguments; then the same through the whole dispatcher, inline and as a task of
// one account answered from the blocking pool. Target for the first: 5 µs or less.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "desktop/commands/commands.hpp"

namespace vell {
namespace {

IpcCall small_call() {
  IpcCall call;
  call.command = "page_get";
  call.body = R"({"account":"3f1c2a9e-5b7d-4c1e-9a8f-0d2e6b4c7a11","id":"7c9e1b2a4d"})";
  return call;
}

void BM_ResolveAndDecode(benchmark::State& state) {
  const IpcCall call = small_call();
  for (auto _ : state) {
    const CommandSpec* spec = find_command(call.command);
    auto args = CommandArgs::decode_call(*spec, call);
    benchmark::DoNotOptimize(args->str("id").data());
  }
}
BENCHMARK(BM_ResolveAndDecode);

void BM_ResolveMiss(benchmark::State& state) {
  const std::string name = "page_gets";
  for (auto _ : state) benchmark::DoNotOptimize(find_command(name));
}
BENCHMARK(BM_ResolveMiss);

std::shared_ptr<Runtime> bench_runtime() {
  RuntimeOptions options;
  options.thread_name = "vell-ipc-bench";
  options.workers = 2;
  options.max_blocking = 2;
  return *Runtime::build(std::move(options));
}

void BM_InlineCommand(benchmark::State& state) {
  auto runtime = bench_runtime();
  CommandRegistry registry;
  registry.add("inspect_code", [](CommandCall& call) -> CommandResult {
    return call.args.str("text").empty() ? JsonValue() : JsonValue("pair");
  });
  IpcCommands dispatcher(nullptr, std::move(registry), runtime);
  for (auto _ : state) {
    IpcCall call;
    call.command = "inspect_code";
    call.body = R"({"text":"vellnote:pair/abc"})";
    IpcReply reply([](bool, std::string json) { benchmark::DoNotOptimize(json.data()); });
    dispatcher.invoke(call, reply);
  }
  runtime->shutdown();
}
BENCHMARK(BM_InlineCommand);

// A task of an account-free command, from invoke to its answer on another thread.
void BM_TaskRoundTrip(benchmark::State& state) {
  auto runtime = bench_runtime();
  CommandRegistry registry;
  registry.add("qr_svg", [](CommandCall& call) -> CommandResult {
    return JsonValue(std::string(call.args.str("text")));
  });
  IpcCommands dispatcher(nullptr, std::move(registry), runtime);
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    IpcCall call;
    call.command = "qr_svg";
    call.body = R"({"text":"x"})";
    IpcReply reply([&](bool, std::string) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_one();
    });
    dispatcher.invoke(call, reply);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  runtime->shutdown();
}
BENCHMARK(BM_TaskRoundTrip)->UseRealTime();

}  // namespace
}  // namespace vell

BENCHMARK_MAIN();
