/*
 * Checks the coroutine helpers. spawnGuarded runs a named task on an executor and reports any
 * exception that escapes it to the hook set by setTaskFaultHook, without stopping other tasks.
 * Event wakes every coroutine waiting on it, even when it is set from another thread.
 */
#include "base/event.h"
#include "base/task.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace ovry {
namespace {

namespace asio = boost::asio;

// Coroutine bodies are free functions: a lambda's captures would die with the
// temporary lambda before the coroutine runs.
asio::awaitable<void> throwing() {
  throw std::runtime_error("index out of range");
  co_return;
}

asio::awaitable<void> markRan(bool& flag) {
  flag = true;
  co_return;
}

asio::awaitable<void> waitThenCount(Event& ev, int& count) {
  co_await ev.wait();
  ++count;
}

TEST(Task, EscapedExceptionReachesTheHookAndOthersGoOn) {
  std::string seenTask, seenWhat;
  // The hook receives the task name given to spawnGuarded and the exception's what() text.
  setTaskFaultHook([&](std::string_view t, std::string_view w) {
    seenTask = t;
    seenWhat = w;
  });
  asio::io_context io;
  bool otherRan = false;
  spawnGuarded(io.get_executor(), "handshake", throwing());
  spawnGuarded(io.get_executor(), "other", markRan(otherRan));
  io.run();
  // Cleared before the checks, so later tests never call a lambda that holds references to this
  // test's locals.
  setTaskFaultHook(nullptr);
  EXPECT_EQ(seenTask, "handshake");
  EXPECT_EQ(seenWhat, "index out of range");
  EXPECT_TRUE(otherRan);
}

TEST(Event, WaitersWakeWhenSetFromAnotherThread) {
  Event ev;
  asio::io_context io;
  int woke = 0;
  for (int i = 0; i < 3; ++i)
    spawnGuarded(io.get_executor(), "waiter", waitThenCount(ev, woke));
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only the first set reports a change; setting it again returns false.
    EXPECT_TRUE(ev.set());
    EXPECT_FALSE(ev.set());
  });
  // run() must not return before the other thread sets the event, or woke would end short of 3.
  io.run();
  setter.join();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(ev.isSet());
}

TEST(Event, WaitOnSetEventReturnsAtOnce) {
  Event ev;
  ev.set();
  asio::io_context io;
  int done = 0;
  // With the event already set, the waiter finishes within this single run().
  spawnGuarded(io.get_executor(), "w", waitThenCount(ev, done));
  io.run();
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace ovry
