// Owners of runtimes whose last reference may go away on one of the runtimes' threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/base/runtime.hpp"

namespace vell {

// Where the owners of runtimes end. An owner (a state or dispatcher holding a Runtime) is shared
// with the jobs it runs; when a job, a task or a completion holds its last reference, the
// owner's destructor would shut its runtime down from one of that runtime's own threads. An
// owner made by `own` is instead parked when its last reference goes away on a thread of any
// runtime, and destroyed by the thread that calls `drain` (the one that started the runtimes);
// on any other thread it is destroyed at once.
class ReleaseYard {
 public:
  ReleaseYard() : parked_(std::make_shared<Parked>()) {}
  ReleaseYard(const ReleaseYard&) = delete;
  ReleaseYard& operator=(const ReleaseYard&) = delete;

  template <class T>
  std::shared_ptr<T> own(std::unique_ptr<T> owner) {
    T* raw = owner.release();
    return std::shared_ptr<T>(raw, [parked = parked_](T* p) {
      if (Runtime::current() == nullptr) {
        delete p;
        return;
      }
      std::lock_guard lock(parked->mu);
      parked->owners.push_back([p] { delete p; });
    });
  }
  template <class T, class... A>
  std::shared_ptr<T> make(A&&... args) {
    return own(std::make_unique<T>(std::forward<A>(args)...));
  }

  // Destroys the parked owners on the calling thread, also those parked meanwhile; gives how
  // many. REQUIRES: not on a thread of a runtime.
  size_t drain();
  size_t parked() const;

 private:
  struct Parked {
    mutable std::mutex mu;
    std::vector<std::move_only_function<void()>> owners;
  };
  std::shared_ptr<Parked> parked_;
};

// The process's yard: the application's state and command dispatcher are owned by it.
ReleaseYard& process_release_yard();

}  // namespace vell
