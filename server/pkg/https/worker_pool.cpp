#include "server/pkg/https/worker_pool.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "server/pkg/https/wire.h"

namespace qv::https::detail {

namespace {

class FunctionJob final : public Job {
 public:
  explicit FunctionJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run(std::shared_ptr<Job>) override { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::Create(Options options) {
  if (options.parallel == 0) {
    options.parallel = std::max(1u, std::thread::hardware_concurrency());
  }
  auto pool = std::shared_ptr<WorkerPool>(new WorkerPool(options));
  // The workers that stay start now, while the process starts, rather than in its first request.
  std::lock_guard lock(pool->mu_);
  for (std::size_t i = 0; i < options.core; ++i) pool->StartWorkerLocked();
  return pool;
}

WorkerPool::Task WorkerPool::FromFunction(std::function<void()> fn) {
  return std::make_shared<FunctionJob>(std::move(fn));
}

void WorkerPool::PushLocked(Task task) {
  if (queued_ == ring_.size()) {
    std::vector<Task> bigger(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t i = 0; i < queued_; ++i) {
      bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    }
    ring_.swap(bigger);
    head_ = 0;
  }
  ring_[(head_ + queued_) % ring_.size()] = std::move(task);
  ++queued_;
}

WorkerPool::Task WorkerPool::PopLocked() {
  Task task = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --queued_;
  return task;
}

WorkerPool::WorkerPool(Options options) : options_(options) {}

void WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  PushLocked(std::move(task));
  const std::shared_ptr<Slot> woken = WakeLocked();
  lock.unlock();
  // Outside the lock, so that the woken worker does not wait for it at once.
  if (woken) woken->cv.notify_one();
}

void WorkerPool::Submit(std::vector<Task>& tasks) {
  if (tasks.empty()) return;
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    tasks.clear();  // tasks own sessions; release them outside the lock
    return;
  }
  for (auto& t : tasks) PushLocked(std::move(t));
  tasks.clear();
  const std::shared_ptr<Slot> woken = WakeLocked();
  lock.unlock();
  if (woken) woken->cv.notify_one();
}

std::shared_ptr<WorkerPool::Slot> WorkerPool::WakeLocked() {
  if (queued_ == 0 || searching_ > 0) return nullptr;
  if (running_ >= options_.parallel) {
    // Every allowed worker is busy. They take the queue in turn when their tasks are short;
    // when one blocks, the monitor sees the stall and adds a worker.
    ArmMonitorLocked();
    return nullptr;
  }
  return AddSearcherLocked();
}

std::shared_ptr<WorkerPool::Slot> WorkerPool::AddSearcherLocked() {
  if (!sleepers_.empty()) {
    std::shared_ptr<Slot> slot = std::move(sleepers_.back());
    sleepers_.pop_back();
    slot->woken = true;
    ++searching_;
    return slot;
  }
  StartWorkerLocked();
  return nullptr;
}

void WorkerPool::StartWorkerLocked() {
  ++threads_;
  ++searching_;
  try {
    std::thread([self = shared_from_this()] { self->WorkerLoop(); }).detach();
    ++started_;
  } catch (const std::system_error& e) {
    // Out of threads: the queue waits for a running worker, and the monitor tries again.
    --threads_;
    --searching_;
    ReportFault(std::string("cannot start a handler thread: ") + e.what());
    ArmMonitorLocked();
  }
}

void WorkerPool::ArmMonitorLocked() {
  if (monitor_armed_) return;
  monitor_armed_ = true;
  if (monitor_alive_) {
    monitor_cv_.notify_one();
    return;
  }
  try {
    std::thread([self = shared_from_this()] { self->MonitorLoop(); }).detach();
    monitor_alive_ = true;
  } catch (const std::system_error& e) {
    monitor_armed_ = false;
    ReportFault(std::string("cannot start the handler monitor: ") + e.what());
  }
}

void WorkerPool::WorkerLoop() {
  // Waking a worker for a round of requests should not preempt the I/O thread that handed it
  // over, which goes on reading and encrypting: the worker takes an idle core, or this one
  // once the I/O thread waits. A batch thread gets its fair share all the same.
  sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  const auto slot = std::make_shared<Slot>();
  std::unique_lock lock(mu_);
  // A new worker starts as a searcher: whoever started it counted it so.
  for (;;) {
    if (queued_ > 0) {
      Task task = PopLocked();
      --searching_;
      ++running_;
      ++taken_;
      // More queued work goes to another worker rather than wait behind this task.
      const std::shared_ptr<Slot> woken = WakeLocked();
      lock.unlock();
      if (woken) woken->cv.notify_one();
      try {
        Job* job = task.get();
        job->Run(std::move(task));
      } catch (const std::exception& e) {
        ReportFault(std::string("handler task failed: ") + e.what());
      } catch (...) {
        ReportFault("handler task failed");
      }
      task = nullptr;  // in case Run threw before taking it
      lock.lock();
      --running_;
      ++searching_;
      continue;
    }
    --searching_;
    if (stopping_) break;
    slot->woken = false;
    sleepers_.push_back(slot);
    const bool woken =
        slot->cv.wait_for(lock, options_.idle_exit, [&] { return slot->woken || stopping_; });
    if (slot->woken) continue;
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), slot));
    if (stopping_) break;
    if (!woken && threads_ > options_.core) break;
    ++searching_;
  }
  // Counted out before the lock is let go: workers whose waits end together would otherwise all
  // see the others still counted and leave, the core ones too.
  --threads_;
  ++leaving_;
  // Workers encrypt replies, so OpenSSL keeps state for this thread. It goes now: at thread
  // exit it could go after Shutdown has returned, and a process that ends then loses it.
  lock.unlock();
  OPENSSL_thread_stop();
  lock.lock();
  --leaving_;
  if (threads_ == 0 && leaving_ == 0) exit_cv_.notify_all();
}

void WorkerPool::MonitorLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!monitor_armed_) {
      monitor_cv_.wait(lock, [&] { return monitor_armed_ || stopping_; });
      continue;
    }
    const std::uint64_t seen = taken_;
    monitor_cv_.wait_for(lock, options_.stall, [&] { return stopping_; });
    if (stopping_) break;
    if (queued_ == 0) {
      monitor_armed_ = false;
      continue;
    }
    if (taken_ == seen && searching_ == 0) {
      // Nothing left the queue for a whole stall period: the busy workers are blocked (or
      // starved of CPU, which one more worker does not make worse). One more per period.
      if (const auto woken = AddSearcherLocked()) woken->cv.notify_one();
    }
  }
  monitor_alive_ = false;
  exit_cv_.notify_all();
}

void WorkerPool::Shutdown() {
  std::vector<Task> dropped;
  std::unique_lock lock(mu_);
  stopping_ = true;
  while (queued_ > 0) dropped.push_back(PopLocked());
  for (const auto& sleeper : sleepers_) sleeper->cv.notify_one();
  monitor_cv_.notify_all();
  lock.unlock();
  dropped.clear();  // tasks own sessions; release them outside the lock
  lock.lock();
  exit_cv_.wait(lock, [&] { return threads_ == 0 && leaving_ == 0 && !monitor_alive_; });
}

WorkerPool::Stats WorkerPool::GetStats() const {
  std::lock_guard lock(mu_);
  return {threads_, started_};
}

}  // namespace qv::https::detail
