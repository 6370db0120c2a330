/*
 * Keeps one process-wide fault hook behind a mutex and sends each reported task fault to it. When
 * no hook is set, or the hook throws, the fault becomes a single line on stderr.
 */
#include "base/task.h"

#include <cstdio>
#include <mutex>

namespace ovry {
namespace {

std::mutex hookMu;
TaskFaultHook& hookRef() {
  static TaskFaultHook hook;
  return hook;
}

}  // namespace

void setTaskFaultHook(TaskFaultHook hook) {
  std::lock_guard lk(hookMu);
  hookRef() = std::move(hook);
}

std::string exceptionText(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void reportTaskFault(std::string_view task, std::exception_ptr e) {
  std::string what = exceptionText(e);
  TaskFaultHook hook;
  {
    std::lock_guard lk(hookMu);
    // The hook is copied under the lock and called outside it, so a hook may itself call
    // setTaskFaultHook without deadlocking.
    hook = hookRef();
  }
  if (hook) {
    try {
      hook(task, what);
      return;
    } catch (...) {
      // A failing hook must not turn one fault into a crash; fall through.
    }
  }
  std::fprintf(stderr, "%.*s panicked: %s\n", static_cast<int>(task.size()), task.data(), what.c_str());
}

}  // namespace ovry
