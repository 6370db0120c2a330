/*
 * Tests the bounded log buffer. NewLogBuf(max) keeps only the newest max lines in order. Snapshot
 * returns all of them or, given a time, only lines strictly later, and gives nullopt when a time
 * is given and there is nothing newer. Addf formats with {} placeholders, and sink() returns a
 * callable that adds a line. logSnapshotJson writes null for nullopt, or an array of objects with
 * an escaped message "m" and a local RFC 3339 time "t". The last test races writers against a
 * reader and checks the bound and each writer's order.
 */
#include "app/log_buf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/json.h"

namespace ovry::app {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> messages(const std::vector<LogEntry>& lines) {
  std::vector<std::string> out;
  for (const auto& e : lines) out.push_back(e.Msg);
  return out;
}

TEST(LogBufTest, KeepsTheNewestLinesInOrder) {
  struct Case {
    size_t max;
    int adds;
  };
  for (auto [max, adds] : {Case{500, 501}, Case{500, 499}, Case{500, 1234}, Case{3, 10}, Case{1, 2}}) {
    SCOPED_TRACE(testing::Message() << max << " / " << adds);
    auto buf = NewLogBuf(max);
    for (int i = 1; i <= adds; ++i) buf->Add("line " + std::to_string(i));
    auto all = buf->Snapshot();
    ASSERT_TRUE(all.has_value());
    const size_t kept = std::min<size_t>(max, static_cast<size_t>(adds));
    ASSERT_EQ(all->size(), kept);
    for (size_t k = 0; k < kept; ++k) {
      // The expected number is adds - kept + 1 + k. For 3 kept of 10, k = 0 gives 10 - 3 + 1 = 8.
      EXPECT_EQ((*all)[k].Msg, "line " + std::to_string(static_cast<size_t>(adds) - kept + 1 + k));
    }
  }
  // A zero bound stores nothing, but a snapshot without a time is still an empty list, not
  // nullopt.
  auto none = NewLogBuf(0);
  none->Add("x");
  EXPECT_TRUE(none->Snapshot()->empty());
}

TEST(LogBufTest, SnapshotSinceTellsNothingNewerFromEmpty) {
  auto buf = NewLogBuf(kLogLines);
  auto empty = buf->Snapshot();
  ASSERT_TRUE(empty.has_value()) << "without since an empty buffer gives an empty list";
  EXPECT_TRUE(empty->empty());
  // With a time given, an empty buffer answers nullopt, meaning nothing newer.
  EXPECT_FALSE(buf->Snapshot(nowNs()).has_value());

  buf->Add("first");
  // The pause is meant to give the two lines distinct times. The test only asserts that they are
  // not out of order.
  std::this_thread::sleep_for(2ms);
  buf->Add("second");
  auto all = *buf->Snapshot();
  ASSERT_EQ(all.size(), 2u);
  // Strictly later: the line at exactly `since` is not returned again.
  EXPECT_THAT(messages(*buf->Snapshot(all[0].Time)), testing::ElementsAre("second"));
  EXPECT_FALSE(buf->Snapshot(all[1].Time).has_value());
  // A time later than every line also yields nullopt.
  EXPECT_FALSE(buf->Snapshot(all[1].Time + 1h).has_value());
  EXPECT_THAT(messages(*buf->Snapshot(all[0].Time - 1ns)), testing::ElementsAre("first", "second"));
  EXPECT_LE(all[0].Time, all[1].Time);
}

TEST(LogBufTest, AddfFormatsWithoutLineFeed) {
  auto buf = NewLogBuf(kLogLines);
  buf->Addf("dashboard on http://{}", "127.0.0.1:8089");
  buf->Addf("closed {} orphan dashboard window(s) from previous version", 2);
  // An error argument is formatted as its message text.
  buf->Addf("start failed: {}", makeError("resolve x: no such host"));
  auto sink = buf->sink();
  sink("from a sink");
  EXPECT_THAT(messages(*buf->Snapshot()),
              testing::ElementsAre("dashboard on http://127.0.0.1:8089",
                                   "closed 2 orphan dashboard window(s) from previous version",
                                   "start failed: resolve x: no such host", "from a sink"));
}

TEST(LogBufTest, JsonTimesReadBackExactly) {
  auto buf = NewLogBuf(kLogLines);
  buf->Add("a <b> & c");
  // Null and an empty array stay distinct in JSON, so a reader can tell "nothing newer" from "no
  // lines".
  EXPECT_EQ(jsonWrite(logSnapshotJson(std::nullopt)), "null");
  EXPECT_EQ(jsonWrite(logSnapshotJson(std::vector<LogEntry>{})), "[]");

  auto lines = *buf->Snapshot();
  const std::string text = jsonWrite(logSnapshotJson(lines));
  EXPECT_THAT(text, testing::HasSubstr(R"("m":"a \u003cb\u003e \u0026 c")"));
  auto parsed = boost::json::parse(text);
  const auto& entry = parsed.as_array().at(0).as_object();
  auto t = parseRFC3339(entry.at("t").as_string());
  ASSERT_TRUE(t) << t.error().message();
  // The time parses back equal to the stored one, so the written text loses no precision.
  EXPECT_EQ(t->time, lines[0].Time);
  // Written in local time: the offset is the machine's at that instant.
  EXPECT_EQ(t->offsetSeconds, localUtcOffsetSeconds(lines[0].Time));
}

// Writers race with readers: every line arrives once, each writer's lines in
// its own order, and no snapshot ever holds more than the bound.
TEST(LogBufTest, ConcurrentAddsAndSnapshots) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 3000;
  // One bound is large enough to keep every line, which allows a full order check at the end. The
  // other is the default bound.
  for (size_t max : {size_t(kWriters * kPerWriter), kLogLines}) {
    SCOPED_TRACE(max);
    auto buf = NewLogBuf(max);
    std::atomic<bool> done{false};
    std::atomic<int> badSnapshots{0};
    std::thread reader([&] {
      while (!done.load()) {
        auto snap = *buf->Snapshot();
        if (snap.size() > max) ++badSnapshots;
        std::vector<int> last(kWriters, -1);
        for (const auto& e : snap) {
          // Messages are "w:i". The first character is the writer digit, which works because there
          // are fewer than ten writers, and the number starts at index 2.
          int w = e.Msg[0] - '0';
          int n = std::stoi(e.Msg.substr(2));
          // Eviction may leave gaps, but inside a snapshot each writer's numbers must strictly
          // increase.
          if (n <= last[w]) ++badSnapshots;
          last[w] = n;
        }
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) buf->Addf("{}:{}", w, i);
      });
    }
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(badSnapshots.load(), 0);
    auto all = *buf->Snapshot();
    ASSERT_EQ(all.size(), std::min<size_t>(max, kWriters * kPerWriter));
    // The exact sequence check runs only when nothing was evicted.
    if (max == size_t(kWriters * kPerWriter)) {
      std::vector<int> next(kWriters, 0);
      for (const auto& e : all) {
        int w = e.Msg[0] - '0';
        EXPECT_EQ(std::stoi(e.Msg.substr(2)), next[w]++);
      }
      for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kPerWriter);
    }
  }
}

}  // namespace
}  // namespace ovry::app
