// JSON written inline in a test, read into a value; a typo in it fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "crdt/json.hpp"

namespace vell::testing {

inline JsonValue parse(std::string_view text) {
  auto v = json_from_slice(text);
  if (!v) ADD_FAILURE() << "bad test JSON: " << text;
  return v ? std::move(*v) : JsonValue();
}

}  // namespace vell::testing
