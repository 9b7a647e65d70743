// The transport's own signalling thread: one task queue, run in order. Every
// GStreamer callback only posts here, so observers run on this thread alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace corvel::remote::engine {

// Shared by everything that posts to the thread, so a late poster after Stop
// reaches a closed queue instead of a deleted thread.
class TaskQueue {
 public:
  using Task = std::function<void()>;
  // False once the queue is closed; the task is dropped.
  bool Post(Task task);
  bool PostDelayed(Task task, std::chrono::milliseconds delay);
  bool IsCurrent() const;

 private:
  friend class Thread;
  void Run();
  void Close();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::multimap<std::chrono::steady_clock::time_point, Task> delayed_;
  bool open_ = true;
  std::thread::id runner_;
};

class Thread {
 public:
  // GLib's main contexts inside GStreamer do the socket work; the name keeps
  // the thread's role recognisable.
  static std::unique_ptr<Thread> CreateWithSocketServer();
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool Start();
  // Drops queued tasks, lets a running one finish, joins. Never from the thread.
  void Stop();
  bool PostTask(TaskQueue::Task task) { return queue_->Post(std::move(task)); }
  bool IsCurrent() const { return queue_->IsCurrent(); }
  std::shared_ptr<TaskQueue> queue() const { return queue_; }

 private:
  Thread() = default;
  std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();
  std::thread worker_;
};

}  // namespace corvel::remote::engine
