// The coroutine task's own bookkeeping, without a bus: a task that ends without waiting lets its
// awaiter go on in the same frame, and one that waits resumes its awaiter when it ends.

#include <gtest/gtest.h>

#include <coroutine>
#include <cstdint>
#include <vector>

#include "platform/linux/GDBusTask.h"

namespace pellum::test {
namespace {

using lnx::Task;

// The outermost coroutine of a test: starts at once and ends by itself.
struct Driver {
  struct promise_type {
    Driver get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

Task<int> at_once(int value) {
  co_return value;
}

Task<int> at_once_twice(int value) {
  int first = co_await at_once(value);
  co_return first + co_await at_once(value);
}

// Suspends until the test resumes it, as an answer from another process would.
struct Parked {
  std::vector<std::coroutine_handle<>>* parked;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { parked->push_back(h); }
  void await_resume() noexcept {}
};

Task<int> later(std::vector<std::coroutine_handle<>>* parked, int value) {
  co_await Parked{parked};
  co_return value;
}

Driver sum_at_once(int count, int64_t* sum, bool* done) {
  for (int i = 0; i < count; ++i) *sum += co_await at_once_twice(i);
  *done = true;
}

Driver sum_mixed(std::vector<std::coroutine_handle<>>* parked, int count, int64_t* sum,
                 bool* done) {
  for (int i = 0; i < count; ++i) {
    if (i % 1000 == 0) {
      *sum += co_await later(parked, i);
    } else {
      *sum += co_await at_once(i);
    }
  }
  *done = true;
}

// 200,000 awaits of tasks that end at once, in one loop: each must leave the stack as it found
// it. Where the awaiter was resumed from inside the task (a resume per await, never a tail call
// at -O0), the sanitizer build overflowed the stack after some 30,000.
TEST(TaskTest, AwaitsOfTasksThatEndAtOnceDoNotGrowTheStack) {
  int64_t sum = 0;
  bool done = false;
  constexpr int kCount = 200000;
  sum_at_once(kCount, &sum, &done);
  EXPECT_TRUE(done);
  EXPECT_EQ(sum, int64_t{kCount} * (kCount - 1));
}

// A task that waits hands back to its awaiter's resumer, and resumes the awaiter when it ends;
// the tasks that end at once between them still go on in the same frame.
TEST(TaskTest, TasksThatWaitResumeTheirAwaiterWhenTheyEnd) {
  std::vector<std::coroutine_handle<>> parked;
  int64_t sum = 0;
  bool done = false;
  constexpr int kCount = 200000;
  sum_mixed(&parked, kCount, &sum, &done);
  int resumed = 0;
  while (!parked.empty()) {
    EXPECT_FALSE(done);
    std::coroutine_handle<> next = parked.back();
    parked.pop_back();
    next.resume();
    ++resumed;
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(resumed, kCount / 1000);
  EXPECT_EQ(sum, int64_t{kCount} * (kCount - 1) / 2);
}

}  // namespace
}  // namespace pellum::test
