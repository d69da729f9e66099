// A small pool of worker threads fed through a bounded queue, shared by image saves and restores.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quil_image {

// Runs jobs of type J on `threads` workers; submit() blocks while `depth` jobs wait. The first
// non-zero result of the job function is kept and returned by finish(); once one job failed, the
// jobs still queued are handed to the function with `abandon` set so they can release what they hold.
template <typename J>
class job_pool {
 public:
  using fn = std::function<int(J&, unsigned worker, bool abandon)>;
  job_pool(unsigned threads, size_t depth, fn run) : depth_(depth), run_(std::move(run)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  job_pool(const job_pool&) = delete;
  job_pool& operator=(const job_pool&) = delete;
  ~job_pool() { (void)finish(); }

  void submit(J&& job) {
    std::unique_lock lock(m_);
    room_.wait(lock, [this] { return queue_.size() < depth_; });
    queue_.push_back(std::move(job));
    ready_.notify_one();
  }

  int error() {
    std::lock_guard lock(m_);
    return err_;
  }

  // Waits for every job and stops the workers.
  int finish() {
    {
      std::lock_guard lock(m_);
      closing_ = true;
      ready_.notify_all();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    return err_;
  }

 private:
  void loop(unsigned worker) {
    for (;;) {
      J job;
      bool abandon;
      {
        std::unique_lock lock(m_);
        ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        abandon = err_ != 0;
        room_.notify_one();
      }
      int r = run_(job, worker, abandon);
      if (r != 0) {
        std::lock_guard lock(m_);
        if (err_ == 0) err_ = r;
      }
    }
  }

  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<J> queue_;
  size_t depth_;
  bool closing_ = false;
  int err_ = 0;
  fn run_;
  std::vector<std::thread> threads_;
};

}  // namespace quil_image
