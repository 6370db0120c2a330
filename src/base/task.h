#pragma once
// Guarded coroutine tasks: a task that lets an exception escape must not take
// the process down. The fault becomes a report through a hook (the shell turns
// it into a crash record and a log line) and the rest of the program goes on.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace ovry {

// Called once per escaped exception with the task's name and the exception's
// text. Settable from any thread; the default writes a line to stderr.
using TaskFaultHook = std::function<void(std::string_view task, std::string_view what)>;
void setTaskFaultHook(TaskFaultHook hook);

// Reports a fault through the hook (also usable by code that guards plain
// threads or callbacks itself).
void reportTaskFault(std::string_view task, std::exception_ptr e);

// Text of an exception_ptr ("unknown exception" for non-std exceptions).
std::string exceptionText(std::exception_ptr e);

template <class Executor>
void spawnGuarded(Executor ex, std::string name, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) reportTaskFault(name, e);
  });
}

}  // namespace ovry
