#pragma once

// Coroutines over GDBus's asynchronous calls, for code that asks one question after another
// without ever blocking the thread: `Reply r = co_await call(...)` sends the message and suspends
// until the answer (or the error, or the time-out) comes back on the thread-default main context
// at the time of the call. Main thread only.
//
// A Task is started when it is awaited and resumes its awaiter when it ends. A Job is the
// outermost coroutine: it starts at once and belongs to a JobSet, which can destroy every job
// still waiting (when its owner goes); a destroyed job drops the answers it was waiting for when
// they arrive. runToCompletion runs a task on a main context of its own, so that no other source
// of the program is dispatched meanwhile: the task's calls must then bound themselves (a time-out
// on each), or the wait is not bounded.

#include <gio/gio.h>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace pellum::lnx {

template <class T>
class Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    // Where the task is when it ends: still inside its awaiter's await_suspend (it finished
    // without waiting), or resumed later by whatever it waited for.
    enum class Run { Inline, Finished, Detached };
    Run run = Run::Detached;
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        promise_type& p = h.promise();
        if (p.run == Run::Inline) {
          // Back to the awaiter's await_suspend, which goes on without a nested resume.
          p.run = Run::Finished;
          return std::noop_coroutine();
        }
        return p.continuation ? p.continuation : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { std::terminate(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  // Runs the task here; one that ended without waiting lets the awaiter go on at once (false),
  // so that a loop of such awaits never nests frames, even where the compiler does not make
  // symmetric transfer a tail call (GCC at -O0).
  bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
    promise_type& p = handle_.promise();
    p.continuation = awaiter;
    p.run = promise_type::Run::Inline;
    handle_.resume();
    if (p.run == promise_type::Run::Finished) return false;
    p.run = promise_type::Run::Detached;
    return true;
  }
  T await_resume() { return std::move(*handle_.promise().value); }

 private:
  explicit Task(Handle h) : handle_(h) {}
  Handle handle_;
};

// The jobs of one owner that have not ended.
class JobSet {
 public:
  JobSet() = default;
  JobSet(const JobSet&) = delete;
  JobSet& operator=(const JobSet&) = delete;
  ~JobSet() { destroyAll(); }
  // Destroys every job still waiting, with what it holds.
  void destroyAll();
  size_t size() const { return jobs_.size(); }

 private:
  friend struct Job;
  std::set<void*> jobs_;
};

// A coroutine that starts at once and ends by itself. Its first parameter after the object it
// may belong to must be the JobSet it is counted in (the promise finds it there).
struct Job {
  struct promise_type {
    JobSet* set = nullptr;
    template <class... Args>
    explicit promise_type(JobSet& jobs, Args&&...) : set(&jobs) {
      set->jobs_.insert(handle().address());
    }
    template <class Self, class... Args>
    promise_type(Self&&, JobSet& jobs, Args&&...) : set(&jobs) {
      set->jobs_.insert(handle().address());
    }
    ~promise_type() { set->jobs_.erase(handle().address()); }
    std::coroutine_handle<promise_type> handle() {
      return std::coroutine_handle<promise_type>::from_promise(*this);
    }
    Job get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// An answer: the reply's body, or the error.
class Reply {
 public:
  Reply() = default;
  Reply(GVariant* body, GError* error) : body_(body), error_(error) {}
  Reply(Reply&& other) noexcept
      : body_(std::exchange(other.body_, nullptr)), error_(std::exchange(other.error_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  ~Reply();

  bool ok() const { return body_ != nullptr; }
  GVariant* body() const { return body_; }
  const GError* error() const { return error_; }
  // The call's time-out ran out: the peer may be busy or hung.
  bool timedOut() const;
  // The object, its interface or the method is not there: the object lacks what was asked.
  bool unsupported() const;
  // No one owns the destination (the peer left, or never was).
  bool noOwner() const;
  std::string errorName() const;

 private:
  GVariant* body_ = nullptr;
  GError* error_ = nullptr;
};

// One method call, sent when awaited. The strings are copied into the message at once.
struct CallAwaiter {
  GDBusConnection* connection;
  std::string destination, path, interface, method;
  GVariant* parameters;  // floating references are sunk
  const GVariantType* replyType;
  GDBusCallFlags flags;
  int timeoutMs;
  GCancellable* cancellable;

  struct Slot {
    std::coroutine_handle<> waiter;
    Reply reply;
    int holders = 2;  // the awaiter and the callback
  };
  Slot* slot = nullptr;

  CallAwaiter(GDBusConnection* c, std::string d, std::string p, std::string i, std::string m,
              GVariant* params, const GVariantType* type, GDBusCallFlags f, int timeout,
              GCancellable* cancel)
      : connection(c),
        destination(std::move(d)),
        path(std::move(p)),
        interface(std::move(i)),
        method(std::move(m)),
        parameters(params),
        replyType(type),
        flags(f),
        timeoutMs(timeout),
        cancellable(cancel) {}
  CallAwaiter(CallAwaiter&& other) noexcept;
  CallAwaiter(const CallAwaiter&) = delete;
  ~CallAwaiter();
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  Reply await_resume();
};

// Resumes every coroutine that waits on it when notified, or each one at its own time-out.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  struct Waiter {
    std::coroutine_handle<> handle;
    bool notified = false;
    GSource* timeout = nullptr;
    Event* event = nullptr;
    uint64_t serial = 0;
  };
  // co_await event.wait(ms): true when notified, false at the time-out (on the thread-default
  // main context).
  struct WaitAwaiter {
    Event& event;
    int timeoutMs;
    Waiter* waiter = nullptr;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    bool await_resume();
    ~WaitAwaiter();
  };
  WaitAwaiter wait(int timeoutMs) { return WaitAwaiter{*this, timeoutMs}; }
  // Resumes every waiter, one after the other.
  void notifyAll();

 private:
  static gboolean timedOut(gpointer data);
  std::list<Waiter*> waiters_;
  uint64_t nextSerial_ = 0;
};

// Runs the task to its end on `context` (a main context of its caller's own, never the
// process's), pushed as the thread's default meanwhile, and gives its value.
template <class T>
T runToCompletion(Task<T> task, GMainContext* context);

namespace detail {
template <class T>
struct Runner {
  std::optional<T> value;
  bool done = false;
};
struct RunnerJob {
  struct promise_type {
    RunnerJob get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};
template <class T>
RunnerJob drive(Task<T> task, Runner<T>* runner) {
  runner->value.emplace(co_await task);
  runner->done = true;
}
// Pushes a main context as the thread's default; pops it when it goes.
class PrivateContext {
 public:
  explicit PrivateContext(GMainContext* context);
  ~PrivateContext();
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  void iterate();

 private:
  GMainContext* context_;
};
}  // namespace detail

template <class T>
T runToCompletion(Task<T> task, GMainContext* own) {
  detail::PrivateContext context(own);
  detail::Runner<T> runner;
  detail::drive(std::move(task), &runner);
  while (!runner.done) context.iterate();
  return std::move(*runner.value);
}

// Runs fn with the process's main context as the thread's default, so that what it sets up
// (a connection's "closed" signal, a signal subscription, a call whose answer may come after a
// private context is gone) is dispatched by the main loop.
template <class F>
auto onMainContext(F&& fn) {
  struct Scope {
    Scope() { g_main_context_push_thread_default(g_main_context_default()); }
    ~Scope() { g_main_context_pop_thread_default(g_main_context_default()); }
  } scope;
  return fn();
}

}  // namespace pellum::lnx
