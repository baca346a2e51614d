#include "server/pkg/https/worker_pool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "server/pkg/https/wire.h"

namespace qv::https::detail {

std::shared_ptr<WorkerPool> WorkerPool::Create(Options options) {
  if (options.parallel == 0) {
    options.parallel = std::max(1u, std::thread::hardware_concurrency());
  }
  return std::shared_ptr<WorkerPool>(new WorkerPool(options));
}

WorkerPool::WorkerPool(Options options) : options_(options) {}

void WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  WakeLocked();
}

void WorkerPool::Submit(std::vector<Task>& tasks) {
  if (tasks.empty()) return;
  std::unique_lock lock(mu_);
  if (stopping_) return;
  for (auto& t : tasks) queue_.push_back(std::move(t));
  tasks.clear();
  WakeLocked();
}

void WorkerPool::WakeLocked() {
  if (queue_.empty() || searching_ > 0) return;
  if (running_ >= options_.parallel) {
    // Every allowed worker is busy. They take the queue in turn when their tasks are short;
    // when one blocks, the monitor sees the stall and adds a worker.
    ArmMonitorLocked();
    return;
  }
  AddSearcherLocked();
}

void WorkerPool::AddSearcherLocked() {
  if (sleeping_ > 0) {
    --sleeping_;
    ++searching_;
    ++wakeups_;
    work_cv_.notify_one();
    return;
  }
  StartWorkerLocked();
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
  std::unique_lock lock(mu_);
  // A new worker starts as a searcher: whoever started it counted it so.
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      --searching_;
      ++running_;
      ++taken_;
      // More queued work goes to another worker rather than wait behind this task.
      WakeLocked();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        ReportFault(std::string("handler task failed: ") + e.what());
      } catch (...) {
        ReportFault("handler task failed");
      }
      task = nullptr;  // release what it holds before taking the lock
      lock.lock();
      --running_;
      ++searching_;
      continue;
    }
    --searching_;
    if (stopping_) break;
    ++sleeping_;
    const bool woken =
        work_cv_.wait_for(lock, options_.idle_exit, [&] { return wakeups_ > 0 || stopping_; });
    if (wakeups_ > 0) {
      --wakeups_;  // the waker moved us from sleeping_ to searching_
      continue;
    }
    --sleeping_;
    if (stopping_) break;
    if (!woken && threads_ > options_.core) break;
    ++searching_;
  }
  --threads_;
  if (threads_ == 0) exit_cv_.notify_all();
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
    if (queue_.empty()) {
      monitor_armed_ = false;
      continue;
    }
    if (taken_ == seen) {
      // Nothing left the queue for a whole stall period: the busy workers are blocked. Give
      // the waiting tasks workers of their own, a few at a time.
      const std::size_t want = std::min<std::size_t>(queue_.size(), 8);
      while (searching_ < want) {
        const std::size_t before = searching_;
        AddSearcherLocked();
        if (searching_ == before) break;
      }
    }
  }
  monitor_alive_ = false;
  exit_cv_.notify_all();
}

void WorkerPool::Shutdown() {
  std::deque<Task> dropped;
  std::unique_lock lock(mu_);
  stopping_ = true;
  dropped.swap(queue_);
  work_cv_.notify_all();
  monitor_cv_.notify_all();
  lock.unlock();
  dropped.clear();  // tasks own sessions; release them outside the lock
  lock.lock();
  exit_cv_.wait(lock, [&] { return threads_ == 0 && !monitor_alive_; });
}

WorkerPool::Stats WorkerPool::GetStats() const {
  std::lock_guard lock(mu_);
  return {threads_, started_};
}

}  // namespace qv::https::detail
