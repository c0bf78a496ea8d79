// A bounded blocking queue between one producing thread and its consumers, closed by the
// producer when it has nothing more to give. Every call may be made from any thread, at once.
// Send blocks while the channel is full (until a value is taken, or it is closed or abandoned);
// Receive and iteration block while it is empty and open; the others do not block. An Iterator
// belongs to the thread that uses it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvex {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full, then appends `value`. False, with nothing appended, once
  // the channel is closed or abandoned.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || closed_ || abandoned_; });
    if (closed_ || abandoned_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The oldest value; waits while the channel is empty and open. None once it is closed and
  // drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // The oldest value if there is one, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // No more values will come; the ones queued stay receivable. Wakes every waiter.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Nobody will receive any more: a producer waiting for room gives up, and later sends fail.
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // Receives until the channel is closed and drained: `for (auto& t : channel)`.
  class Iterator {
   public:
    explicit Iterator(Channel* ch) : ch_(ch) { Next(); }
    Iterator() = default;
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    Iterator& operator++() {
      Next();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return !value_; }

   private:
    void Next() { value_ = ch_->Receive(); }
    Channel* ch_ = nullptr;
    std::optional<T> value_;
  };
  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace quorvex
