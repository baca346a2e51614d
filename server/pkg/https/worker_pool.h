// The threads that run request handlers. Handlers may block for minutes (a payment waits for the
// customer), so no task may wait for long behind a busy worker: when the queue stalls, new
// workers start. Idle workers wait for the next task, so the common request costs a hand-over,
// not a thread; workers beyond a small core leave after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::https::detail {

// A unit of work for a worker. Run receives the pool's own reference, so the job decides on
// which thread it is released (a request is best freed by the thread that built it).
class Job {
 public:
  virtual ~Job() = default;
  virtual void Run(std::shared_ptr<Job> self) = 0;
};

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  using Task = std::shared_ptr<Job>;

  struct Options {
    // Workers woken at once for queued tasks; beyond this, more start only when the queue
    // makes no progress for `stall`. One keeps the hand-over cheap: handlers are mostly short,
    // and a long one costs the others `stall` at most.
    std::size_t parallel = 1;
    std::chrono::microseconds stall{5000};
    std::size_t core = 2;                         // workers that never leave
    std::chrono::milliseconds idle_exit{45'000};  // how long the others stay without work
  };

  static std::shared_ptr<WorkerPool> Create(Options options);
  static Task FromFunction(std::function<void()> fn);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);
  // Several tasks in one hand-over (the requests of one read); leaves `tasks` empty.
  void Submit(std::vector<Task>& tasks);

  // Drops queued tasks, lets running ones finish, and returns once every worker has left.
  void Shutdown();

  struct Stats {
    std::size_t threads = 0;    // workers alive
    std::uint64_t started = 0;  // workers ever started
  };
  Stats GetStats() const;

 private:
  // Where a worker waits for work. A waker holds its own reference, so that it may notify after
  // unlocking even if the worker has left meanwhile.
  struct Slot {
    std::condition_variable cv;
    bool woken = false;  // handed a wake-up: the waker moved it from sleepers_ to searching_
  };

  explicit WorkerPool(Options options);
  void WorkerLoop();
  void MonitorLoop();
  void PushLocked(Task task);
  Task PopLocked();
  // With mu_ held: make sure a worker looks at the queue soon, within `parallel` workers. When
  // it chooses a sleeping worker, returns its slot for the caller to notify (best after
  // unlocking).
  std::shared_ptr<Slot> WakeLocked();
  std::shared_ptr<Slot> AddSearcherLocked();
  void StartWorkerLocked();
  void ArmMonitorLocked();

  const Options options_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable monitor_cv_;
  std::condition_variable exit_cv_;
  // The queue, a ring buffer so that steady traffic allocates nothing.
  std::vector<Task> ring_;
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  std::size_t threads_ = 0;    // workers alive and staying
  std::size_t leaving_ = 0;    // workers on their way out
  std::size_t searching_ = 0;  // awake and about to look at the queue
  std::size_t running_ = 0;    // inside a task
  std::uint64_t taken_ = 0;    // tasks taken so far: the monitor's measure of progress
  std::uint64_t started_ = 0;
  // Workers waiting for work without a wake-up owed to them, the most recently idle last: it is
  // woken first, its caches still warm, and under light traffic the others run out of patience
  // and leave.
  std::vector<std::shared_ptr<Slot>> sleepers_;
  bool monitor_armed_ = false;
  bool monitor_alive_ = false;
  bool stopping_ = false;
};

}  // namespace qv::https::detail
