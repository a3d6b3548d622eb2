#include "engine/repo/state_deflate.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/primitives.hpp"

namespace vell {
namespace {

// A text like a state's JSON: keys, numbers and words repeated with variations.
std::string state_like(std::mt19937& rng, size_t n) {
  const char* const parts[] = {"{\"f\":1,", "\"seq\":{", "[\"0000000000000001\",", "12,",
                               "\"caf\xc3\xa9 ", "l\xe2\x80\x99\xc3\xa9t\xc3\xa9\"", "]},",
                               "\"x\"", "0", "\n"};
  std::string out;
  while (out.size() < n) {
    if (rng() % 7 == 0) {
      out.push_back(static_cast<char>(rng() % 256));
    } else {
      out += parts[rng() % std::size(parts)];
    }
  }
  out.resize(n);
  return out;
}

// The bytes are those of deflate_bytes whether the helper thread or the caller deflates, for
// empty, small, threshold-sized and large texts.
TEST(StateDeflateTest, GivesTheBytesOfDeflateBytes) {
  struct Case {
    const char* name;
    size_t size;
    size_t min_size;
    bool background;
  };
  const Case cases[] = {
      {"empty, here", 0, kBackgroundDeflateMin, false},
      {"empty, helper", 0, 0, true},
      {"small, here", 100, kBackgroundDeflateMin, false},
      {"one below the threshold", 999, 1000, false},
      {"at the threshold", 1000, 1000, true},
      {"large, helper", 700 * 1024, kBackgroundDeflateMin, true},
      {"large, here", 300 * 1024, 1024 * 1024, false},
  };
  std::mt19937 rng(28);
  for (const Case& c : cases) {
    const std::string text = state_like(rng, c.size);
    StateDeflate job(text, c.min_size);
    EXPECT_EQ(job.in_background(), c.background) << c.name;
    EXPECT_EQ(job.take(), deflate_bytes(bytes_of(text))) << c.name;
  }
}

// Two jobs at once (the second may find the helper busy and run on its caller); moved jobs and
// jobs dropped without being taken wait for the helper; commits on several threads each get
// their own bytes.
TEST(StateDeflateTest, BusyHelperMovesAndThreads) {
  std::mt19937 rng(29);
  const std::string a = state_like(rng, 900 * 1024);
  const std::string b = state_like(rng, 200 * 1024);
  {
    StateDeflate first(a, 0);
    StateDeflate second(b, 0);
    EXPECT_TRUE(first.in_background());
    StateDeflate moved(std::move(first));
    EXPECT_EQ(moved.take(), deflate_bytes(bytes_of(a)));
    EXPECT_EQ(second.take(), deflate_bytes(bytes_of(b)));
  }
  { StateDeflate dropped(a, 0); }

  std::vector<std::string> texts;
  for (size_t i = 0; i < 6; ++i) texts.push_back(state_like(rng, 50 * 1024 + 40000 * i));
  std::vector<std::vector<uint8_t>> got(texts.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        StateDeflate job(texts[i], 1024);
        got[i] = job.take();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(got[i], deflate_bytes(bytes_of(texts[i]))) << i;
  }
}

}  // namespace
}  // namespace vell
