// A host's hold for tests: a mutex that stands for the API lock, which a
// wait for another host lets go and takes back (HostHold).
#pragma once

#include <functional>
#include <mutex>

#include <zepsdk/backup_controller.h>

namespace zepsdk::testing {

class MutexHold final : public HostHold {
 public:
  explicit MutexHold(std::mutex& lock) : lock_(lock) {}
  void LetGoFor(const std::function<void()>& wait) override {
    lock_.unlock();
    struct TakeBack {
      std::mutex& lock;
      ~TakeBack() { lock.lock(); }
    } back{lock_};
    wait();
  }

 private:
  std::mutex& lock_;
};

}  // namespace zepsdk::testing
