// Items made in order on a thread of their own, a bounded number of bytes
// ahead of the caller, who takes them in the same order: the next file is
// read while this one is uploaded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kbpush::sources {

template <typename Item>
class ReadAhead {
 public:
  using Make = std::function<Item(std::size_t)>;
  using Weigh = std::function<std::size_t(const Item&)>;

  // make(0) .. make(count - 1) run in turn on the thread. A next one starts
  // only while the items made and not yet done weigh less than `budget`;
  // the item taken last counts until the next take, since the caller still
  // holds it. So one heavy item is never held beside another one.
  ReadAhead(std::size_t count, std::size_t budget, Make make, Weigh weigh)
      : count_(count), budget_(budget), make_(std::move(make)), weigh_(std::move(weigh)) {
    thread_ = std::thread([this] { run(); });
  }

  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next item in order, at most `count` times. What make threw for it
  // is thrown here.
  Item take() {
    std::unique_lock lock(mutex_);
    held_ -= takenWeight_;
    takenWeight_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !ready_.empty(); });
    Made made = std::move(ready_.front());
    ready_.pop_front();
    if (made.failure) {
      std::rethrow_exception(made.failure);
    }
    takenWeight_ = made.weight;
    return std::move(*made.item);
  }

 private:
  struct Made {
    std::optional<Item> item;
    std::size_t weight = 0;
    std::exception_ptr failure;
  };

  void run() {
    for (std::size_t i = 0; i < count_; ++i) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || held_ < budget_; });
        if (stopping_) {
          return;
        }
      }
      Made made;
      try {
        made.item.emplace(make_(i));
        made.weight = weigh_(*made.item);
      } catch (...) {
        made.item.reset();
        made.failure = std::current_exception();
      }
      const bool failed = made.failure != nullptr;
      {
        std::lock_guard lock(mutex_);
        held_ += made.weight;
        ready_.push_back(std::move(made));
      }
      changed_.notify_all();
      if (failed) {
        return;  // the caller stops at this item
      }
    }
  }

  const std::size_t count_;
  const std::size_t budget_;
  Make make_;
  Weigh weigh_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Made> ready_;
  std::size_t held_ = 0;
  std::size_t takenWeight_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kbpush::sources
