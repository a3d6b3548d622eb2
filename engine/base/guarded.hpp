// A value that can only be reached while its mutex is held: `state.sessions.lock()->find(id)`.
// Keeps the lock and the data it protects in one place, so no caller can forget the lock.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace vell {

template <class T>
class Guarded {
 public:
  template <class Ptr, class Lock>
  class BasicGuard {
   public:
    BasicGuard(Ptr value, Lock lock) : value_(value), lock_(std::move(lock)) {}
    Ptr operator->() const { return value_; }
    auto& operator*() const { return *value_; }
    Ptr get() const { return value_; }

   private:
    Ptr value_;
    Lock lock_;
  };
  using Guard = BasicGuard<T*, std::unique_lock<std::mutex>>;
  using ConstGuard = BasicGuard<const T*, std::unique_lock<std::mutex>>;

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(&value_, std::unique_lock(mu_)); }
  ConstGuard lock() const { return ConstGuard(&value_, std::unique_lock(mu_)); }
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(&value_, std::move(lock));
  }
  // A copy taken under the lock: the lock is held for the copy only.
  T copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Replaces the value under the lock and gives the old one back (destroyed by the caller,
  // outside the lock).
  T replace(T value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace vell
