#include "engine/repo/state_deflate.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/crypto/primitives.hpp"
#include "engine/repo/state_chunks.hpp"

namespace vell {

struct StateDeflate::Job {
  std::string text;
  StateChunks* chunks = nullptr;
  std::optional<StatePiecePlan> plan;
  std::vector<uint8_t> out;
  bool started = false;
  bool done = false;
};

namespace {

std::vector<uint8_t> run_job(StateDeflate::Job& job) {
  if (job.plan) {
    job.plan->deflate_pieces();
    std::vector<uint8_t> out = job.chunks->finish(*job.plan);
    job.plan.reset();
    return out;
  }
  if (job.chunks) return job.chunks->deflate(std::move(job.text));
  return deflate_bytes(bytes_of(job.text));
}

// One helper thread for the process, started on first use. It takes one job at a time; a
// commit that finds it busy (another account's commit) deflates on its own thread instead of
// queueing behind.
class DeflateHelper {
 public:
  static DeflateHelper& get() {
    static DeflateHelper helper;
    return helper;
  }

  bool try_start(const std::shared_ptr<StateDeflate::Job>& job) {
    std::lock_guard lock(mu_);
    if (current_ || stopping_) return false;
    current_ = job;
    wake_.notify_all();
    return true;
  }

  // Waits for the job; one the helper has not picked up yet (its thread not scheduled, on a
  // busy machine) is taken back and done here instead.
  void wait(const std::shared_ptr<StateDeflate::Job>& job) {
    std::unique_lock lock(mu_);
    if (!job->started && current_ == job) {
      current_.reset();
      lock.unlock();
      job->out = run_job(*job);
      job->done = true;
      return;
    }
    done_cv_.wait(lock, [&] { return job->done; });
  }

  void drop(std::shared_ptr<void> garbage) {
    std::lock_guard lock(mu_);
    drops_.push_back(std::move(garbage));
    if (drops_.size() >= kDropWake) wake_.notify_all();
  }

  ~DeflateHelper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeflateHelper() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock,
                 [&] { return current_ != nullptr || stopping_ || drops_.size() >= kDropWake; });
      if (current_) {
        std::shared_ptr<StateDeflate::Job> job = current_;
        job->started = true;
        lock.unlock();
        std::vector<uint8_t> out = run_job(*job);
        lock.lock();
        job->out = std::move(out);
        job->done = true;
        current_.reset();
        done_cv_.notify_all();
      }
      // After the job's bytes are handed over, so that no commit waits for these.
      if (!drops_.empty()) {
        std::vector<std::shared_ptr<void>> drops;
        drops.swap(drops_);
        lock.unlock();
        drops.clear();
        lock.lock();
      }
      if (stopping_ && !current_) return;
    }
  }

  // Drops wait for the next job unless this many are waiting.
  static constexpr size_t kDropWake = 32;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_cv_;
  std::shared_ptr<StateDeflate::Job> current_;
  std::vector<std::shared_ptr<void>> drops_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void drop_in_background(std::shared_ptr<void> garbage) {
  DeflateHelper::get().drop(std::move(garbage));
}

StateDeflate::StateDeflate(std::string text, size_t min_size, StateChunks* chunks) {
  if (text.size() >= min_size) {
    auto job = std::make_shared<Job>();
    job->text = std::move(text);
    job->chunks = chunks;
    if (DeflateHelper::get().try_start(job)) {
      job_ = std::move(job);
      return;
    }
    done_ = run_job(*job);
    return;
  }
  done_ = deflate_bytes(bytes_of(text));
}

StateDeflate::StateDeflate(StatePiecePlan plan, StateChunks& chunks) {
  auto job = std::make_shared<Job>();
  job->chunks = &chunks;
  job->plan = std::move(plan);
  if (DeflateHelper::get().try_start(job)) {
    job_ = std::move(job);
    return;
  }
  done_ = run_job(*job);
}

StateDeflate::StateDeflate(StateDeflate&&) noexcept = default;

StateDeflate& StateDeflate::operator=(StateDeflate&& other) noexcept {
  if (this != &other) {
    if (job_) DeflateHelper::get().wait(job_);
    job_ = std::move(other.job_);
    done_ = std::move(other.done_);
  }
  return *this;
}

StateDeflate::~StateDeflate() {
  if (job_) DeflateHelper::get().wait(job_);
}

std::vector<uint8_t> StateDeflate::take() {
  if (job_) {
    DeflateHelper::get().wait(job_);
    done_ = std::move(job_->out);
    job_.reset();
  }
  return std::move(done_);
}

}  // namespace vell
