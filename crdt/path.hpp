// Container paths: the address of a register or a sequence inside a document, such as
// ["title"], ["m", key] or ["b", block id, "t"]. Compared segment by segment, bytewise.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/json.hpp"

namespace vell {

// The segments are held once and shared by every copy (a copy counts a reference, it does not
// allocate): a keystroke's path travels into its operation, the operation's inverse and the
// taken change. A path never changes once built, except through push, which copies first when
// the segments are shared. The hash is computed once per set of segments.
class ContainerPath {
 public:
  ContainerPath() = default;
  explicit ContainerPath(std::vector<std::string> segments);
  ContainerPath(std::initializer_list<std::string_view> segments);
  ContainerPath(const ContainerPath& other) noexcept : rep_(other.rep_) { retain(); }
  ContainerPath(ContainerPath&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  ContainerPath& operator=(const ContainerPath& other) noexcept {
    if (rep_ != other.rep_) {
      Rep* old = rep_;
      rep_ = other.rep_;
      retain();
      release(old);
    }
    return *this;
  }
  ContainerPath& operator=(ContainerPath&& other) noexcept {
    if (this != &other) {
      release(rep_);
      rep_ = other.rep_;
      other.rep_ = nullptr;
    }
    return *this;
  }
  ~ContainerPath() { release(rep_); }

  size_t size() const { return rep_ ? rep_->segs.size() : 0; }
  bool empty() const { return size() == 0; }
  // Panics past the end.
  const std::string& operator[](size_t i) const {
    if (i >= size()) [[unlikely]] index_past_end();
    return rep_->segs[i];
  }
  const std::vector<std::string>& segments() const;
  void push(std::string segment);
  // Copies that share their segments; equal paths may still be held apart.
  bool same_rep(const ContainerPath& other) const { return rep_ == other.rep_; }
  size_t hash() const noexcept;

  friend bool operator==(const ContainerPath& a, const ContainerPath& b) {
    return a.rep_ == b.rep_ || a.segments() == b.segments();
  }

 private:
  struct Rep {
    std::atomic<uint32_t> refs{1};
    std::atomic<bool> hashed{false};
    std::atomic<uint64_t> hash{0};
    std::vector<std::string> segs;
  };

  [[noreturn]] static void index_past_end();
  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Rep* rep) noexcept {
    if (rep && rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep;
  }

  Rep* rep_ = nullptr;
};

struct ContainerPathHash {
  size_t operator()(const ContainerPath& p) const noexcept { return p.hash(); }
};

inline bool path_eq(const ContainerPath& a, const ContainerPath& b) { return a == b; }

ContainerPath crdt_path1(std::string_view a);
ContainerPath crdt_path2(std::string_view a, std::string_view b);
ContainerPath crdt_path3(std::string_view a, std::string_view b, std::string_view c);
ContainerPath crdt_path4(std::string_view a, std::string_view b, std::string_view c,
                         std::string_view d);

// An array of strings, booleans and numbers; null, arrays and objects (or a non-array) give none.
std::optional<ContainerPath> path_from_json(const JsonValue& value);
JsonValue path_to_json(const ContainerPath& path);
// The compact JSON array text of the segments: the sort key of paths in formats that need one.
std::string path_text(const ContainerPath& path);

}  // namespace vell
