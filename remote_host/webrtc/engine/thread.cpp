#include "engine/thread.h"

namespace corvel::remote::engine {

bool TaskQueue::Post(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return false;
  ready_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

bool TaskQueue::PostDelayed(Task task, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return false;
  delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  wake_.notify_one();
  return true;
}

bool TaskQueue::IsCurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runner_ == std::this_thread::get_id();
}

void TaskQueue::Run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runner_ = std::this_thread::get_id();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (open_) {
    auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    if (ready_.empty()) {
      if (delayed_.empty())
        wake_.wait(lock);
      else {
        const auto due = delayed_.begin()->first;
        wake_.wait_until(lock, due);
      }
      continue;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured references go before the lock is taken again
    lock.lock();
  }
}

void TaskQueue::Close() {
  std::deque<Task> ready;
  std::multimap<std::chrono::steady_clock::time_point, Task> delayed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    ready.swap(ready_);
    delayed.swap(delayed_);
    wake_.notify_all();
  }
  // Dropped outside the lock: a task's captures may post again on release.
}

std::unique_ptr<Thread> Thread::CreateWithSocketServer() { return std::unique_ptr<Thread>(new Thread()); }

Thread::~Thread() { Stop(); }

bool Thread::Start() {
  if (worker_.joinable()) return false;
  try {
    auto queue = queue_;
    worker_ = std::thread([queue] { queue->Run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void Thread::Stop() {
  queue_->Close();
  if (worker_.joinable()) worker_.join();
}

}  // namespace corvel::remote::engine
