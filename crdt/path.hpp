// Container paths: the address of a register or a sequence inside a document, such as
// ["title"], ["m", key] or ["b", block id, "t"]. Compared segment by segment, bytewise.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/json.hpp"

namespace vell {

class ContainerPath {
 public:
  ContainerPath() = default;
  explicit ContainerPath(std::vector<std::string> segments) : segs_(std::move(segments)) {}
  ContainerPath(std::initializer_list<std::string_view> segments);

  size_t size() const { return segs_.size(); }
  bool empty() const { return segs_.empty(); }
  // Panics past the end.
  const std::string& operator[](size_t i) const;
  const std::vector<std::string>& segments() const { return segs_; }
  void push(std::string segment) { segs_.push_back(std::move(segment)); }

  friend bool operator==(const ContainerPath&, const ContainerPath&) = default;

 private:
  std::vector<std::string> segs_;
};

struct ContainerPathHash {
  size_t operator()(const ContainerPath& p) const noexcept;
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
