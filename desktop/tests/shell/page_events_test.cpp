// The events kept for a page until it listens, without a web view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/shell/ipc.hpp"

namespace vell {
namespace {

using Route = PageEventGate::Route;

std::vector<std::string> payloads(const std::vector<PageEventGate::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + "=" + e.payload);
  return out;
}

TEST(PageEventGateTest, EventsBeforeTheFirstHandlerReachItInOrder) {
  PageEventGate gate;
  EXPECT_EQ(gate.offer("external", "1").route, Route::Kept);
  EXPECT_EQ(gate.offer("sync", "2").route, Route::Kept);
  EXPECT_EQ(gate.offer("external", "3").route, Route::Kept);
  EXPECT_EQ(payloads(gate.listen("doc-a", "external")),
            (std::vector<std::string>{"external=1", "external=3"}));
  // Given once: a second handler of the same page finds nothing more.
  EXPECT_TRUE(gate.listen("doc-a", "external").empty());
  PageEventGate::Decision live = gate.offer("external", "4");
  EXPECT_EQ(live.route, Route::Deliver);
  EXPECT_EQ(live.event.payload, "4");
  EXPECT_EQ(payloads(gate.kept()), std::vector<std::string>{"sync=2"});
}

TEST(PageEventGateTest, AStateThatIsNotKeptIsDroppedWhileNobodyListens) {
  PageEventGate gate;
  EXPECT_EQ(gate.offer("resize", "{}", /*keep=*/false).route, Route::Dropped);
  EXPECT_TRUE(gate.listen("d", "resize").empty());
  EXPECT_EQ(gate.offer("resize", "{}", /*keep=*/false).route, Route::Deliver);
}

TEST(PageEventGateTest, TheOldestKeptEventGivesWayPastTheLimit) {
  PageEventGate gate;
  for (size_t i = 0; i < PageEventGate::kMaxKept; ++i) {
    EXPECT_FALSE(gate.offer("ws", std::to_string(i)).evicted);
  }
  PageEventGate::Decision over = gate.offer("ws", "last");
  ASSERT_TRUE(over.evicted);
  EXPECT_EQ(over.evicted->payload, "0");
  std::vector<PageEventGate::Event> taken = gate.listen("d", "ws");
  ASSERT_EQ(taken.size(), PageEventGate::kMaxKept);
  EXPECT_EQ(taken.front().payload, "1");
  EXPECT_EQ(taken.back().payload, "last");
}

TEST(PageEventGateTest, AReloadListensToNothingAndNeitherLosesNorRepeats) {
  PageEventGate gate;
  gate.offer("keyring", "k");
  EXPECT_EQ(payloads(gate.listen("first", "keyring")), std::vector<std::string>{"keyring=k"});
  gate.listen("first", "sync");
  // The reloaded page has not listened yet: what comes now waits for it.
  gate.offer("update", "u");
  EXPECT_TRUE(gate.listen("second", "keyring").empty());
  EXPECT_FALSE(gate.listening("sync"));
  EXPECT_EQ(gate.offer("sync", "s").route, Route::Kept);
  EXPECT_EQ(payloads(gate.listen("second", "sync")), std::vector<std::string>{"sync=s"});
  EXPECT_EQ(payloads(gate.listen("second", "update")), std::vector<std::string>{"update=u"});
  // A late call of the replaced page changes nothing.
  gate.offer("ws", "w");
  EXPECT_TRUE(gate.listen("first", "ws").empty());
  gate.unlisten("first", "sync");
  EXPECT_TRUE(gate.listening("sync"));
  EXPECT_EQ(payloads(gate.kept()), std::vector<std::string>{"ws=w"});
}

TEST(PageEventGateTest, ADeliveryNoHandlerTookIsKeptInItsPlaceOrGoesToTheNewPage) {
  PageEventGate gate;
  gate.listen("a", "ws");
  PageEventGate::Decision one = gate.offer("ws", "1");
  PageEventGate::Decision two = gate.offer("ws", "2");
  ASSERT_EQ(one.route, Route::Deliver);
  // The page dropped its handler meanwhile: both come back, in their order around a newer one.
  EXPECT_EQ(gate.not_taken(one.generation, one.event).route, Route::Kept);
  EXPECT_FALSE(gate.listening("ws"));
  gate.offer("ws", "3");
  EXPECT_EQ(gate.not_taken(two.generation, two.event).route, Route::Kept);
  EXPECT_EQ(payloads(gate.kept()), (std::vector<std::string>{"ws=1", "ws=2", "ws=3"}));

  // Sent to a page that was then replaced by one that listens: it goes to the new one.
  PageEventGate other;
  other.listen("old", "sync");
  PageEventGate::Decision sent = other.offer("sync", "s");
  other.listen("new", "sync");
  PageEventGate::Decision again = other.not_taken(sent.generation, sent.event);
  EXPECT_EQ(again.route, Route::Deliver);
  EXPECT_EQ(again.event.payload, "s");
  EXPECT_NE(again.generation, sent.generation);
}

}  // namespace
}  // namespace vell
