#include "installer/services/ui_link.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// A peer that ends with records of root's unread resets the link: what it sent before it ended
// still reaches root, then the close.
TEST(UiLink, RecordsSentBeforeThePeerEndedArriveThoughItLeftOursUnread) {
  auto pair = ui_link::Link::MakePair();
  ASSERT_TRUE(pair.has_value());
  ui_link::Link root = std::move(pair->first);
  {
    ui_link::Link peer(std::move(pair->second));
    ASSERT_TRUE(root.Send({{"kind", "notice"}}));
    ASSERT_TRUE(peer.Send({{"kind", "exit"}}));
  }
  nlohmann::json record;
  ASSERT_EQ(root.Receive(1s, record), ui_link::Received::kRecord);
  EXPECT_EQ(record["kind"], "exit");
  EXPECT_EQ(root.Receive(1s, record), ui_link::Received::kClosed);
}

}  // namespace
