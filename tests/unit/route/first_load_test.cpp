// The first Decide loads the lists; threads that arrive together must all wait
// for the one load and then see the same, complete tables.

#include "route/lists.h"
#include "route/route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ovry::route {
namespace {

TEST(FirstLoadTest, ConcurrentFirstCallersShareOneCompleteLoad) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const Tables*> seen(kThreads);
  std::vector<int> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      // Alternate the kind of first lookup so that no table is read before
      // the load that fills it has finished.
      Decision d = (i % 3 == 0)   ? Decide("114.114.114.114", ModeSmart)
                   : (i % 3 == 1) ? Decide("240e::1", ModeSmart)
                                  : Decide("www.baidu.com", ModeSmart);
      answers[i] = d;
      seen[i] = &ensureLoaded();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(answers[i], ViaDirect) << i;
    EXPECT_EQ(seen[i], seen[0]);
  }
  EXPECT_FALSE(seen[0]->v4.empty());
  EXPECT_FALSE(seen[0]->v6.empty());
  EXPECT_FALSE(seen[0]->domains.empty());
}

}  // namespace
}  // namespace ovry::route
