/// @file
/// A bounded blocking queue between one producing thread and its consumers, closed by the
/// producer when it has nothing more to give. Every call may be made from any thread, at once.
/// Send blocks while the channel is full (until a value is taken, or it is closed or abandoned);
/// Receive and iteration block while it is empty and open; ReceiveUntil and a Receiver's
/// ReceiveFor block likewise, but no later than their deadline; the others do not block. A
/// producer that must not block (one running on an event loop) uses TrySend and WhenRoom instead
/// of Send. An Iterator belongs to the thread that uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvex {

template <class T>
/// A bounded blocking queue of values of T: one side sends and finally closes it, the other
/// receives until it has ended. See the file's description for what blocks.
class Channel {
 public:
  /// A channel with room for `capacity` values not yet received.
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Waits while the channel is full, then appends `value`. False, with nothing appended, once
  /// the channel is closed or abandoned.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || closed_ || abandoned_; });
    if (closed_ || abandoned_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  /// What TrySend did.
  enum class Put { kSent, kFull, kRefused };

  /// Appends `value` if there is room, without waiting: kSent (the value moved in), kFull (the
  /// value left as it was), or kRefused once the channel is closed or abandoned.
  Put TrySend(T& value) {
    std::lock_guard lock(mu_);
    if (closed_ || abandoned_) return Put::kRefused;
    if (items_.size() >= capacity_) return Put::kFull;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return Put::kSent;
  }

  /// Calls `wake` once, without the channel's lock, as soon as there is room or the channel is
  /// closed or abandoned: at once, on this thread, when that is already so; else on the thread
  /// that takes a value, closes or abandons it. One waiter at a time: a later call replaces an
  /// earlier one that has not been woken.
  void WhenRoom(std::function<void()> wake) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_ && !closed_ && !abandoned_) {
        room_ = std::move(wake);
        return;
      }
    }
    wake();
  }

  /// The oldest value; waits while the channel is empty and open. None once it is closed and
  /// drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    return Take(lock);
  }

  /// The oldest value; waits while the channel is empty and open, but not past `deadline`. None
  /// once it is closed and drained, or when the deadline comes first.
  template <class Clock, class Duration>
  std::optional<T> ReceiveUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    return Take(lock);
  }

  /// The oldest value if there is one, without waiting.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return Take(lock);
  }

  /// No more values will come; the ones queued stay receivable. Wakes every waiter.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    Wake(lock);
  }

  /// Nobody will receive any more: a producer waiting for room gives up, and later sends fail.
  void Abandon() {
    std::unique_lock lock(mu_);
    abandoned_ = true;
    not_full_.notify_all();
    Wake(lock);
  }

  /// Whether Close has been called; values may still be queued.
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  /// Closed, and every value taken: nothing will ever be received again.
  bool Drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  /// Values queued and not yet received.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  /// Room for this many values, fixed at construction.
  std::size_t Capacity() const { return capacity_; }

  /// Receives until the channel is closed and drained: `for (auto& t : channel)`.
  class Iterator {
   public:
    /// Receives the first value of `ch`, waiting for it.
    explicit Iterator(Channel* ch) : ch_(ch) { Next(); }
    /// The end.
    Iterator() = default;
    /// The value received last.
    T& operator*() { return *value_; }
    /// The value received last.
    T* operator->() { return &*value_; }
    /// Receives the next value, waiting for it.
    Iterator& operator++() {
      Next();
      return *this;
    }
    /// Whether the channel had ended when the last value was to be received.
    bool operator==(std::default_sentinel_t) const { return !value_; }

   private:
    void Next() { value_ = ch_->Receive(); }
    Channel* ch_ = nullptr;
    std::optional<T> value_;
  };
  /// Receives the first value, waiting for it.
  Iterator begin() { return Iterator(this); }
  /// The end of the values.
  std::default_sentinel_t end() { return {}; }

 private:
  // Takes the oldest value under `lock`, which it releases.
  std::optional<T> Take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    Wake(lock);
    return value;
  }

  // Releases `lock` and runs the waiter of WhenRoom, if any.
  void Wake(std::unique_lock<std::mutex>& lock) {
    std::function<void()> wake = std::move(room_);
    room_ = nullptr;
    lock.unlock();
    if (wake) wake();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  bool abandoned_ = false;
  std::function<void()> room_;  // WhenRoom's waiter, until woken
};

/// The receiving side of a channel, all a consumer may do with it: take values, wait for one for a
/// while, learn that the stream has ended. It cannot send, close or abandon. Copies share the
/// channel; every call may be made from any thread, at once, and blocks as the channel's does.
template <class T>
class Receiver {
 public:
  /// The receiving side of `channel`, which it keeps alive.
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

  /// The oldest value; waits while none is queued and the stream goes on. None at its end.
  std::optional<T> Receive() const { return channel_->Receive(); }
  /// The oldest value, waiting at most until `deadline`. None when the deadline comes first or
  /// the stream has ended: Ended() tells which.
  template <class Clock, class Duration>
  std::optional<T> ReceiveUntil(const std::chrono::time_point<Clock, Duration>& deadline) const {
    return channel_->ReceiveUntil(deadline);
  }
  /// The oldest value, waiting at most `timeout`; as ReceiveUntil.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(const std::chrono::duration<Rep, Period>& timeout) const {
    return channel_->ReceiveUntil(std::chrono::steady_clock::now() + timeout);
  }
  /// The oldest value if one is queued, without waiting.
  std::optional<T> TryReceive() const { return channel_->TryReceive(); }

  /// The sender has finished and every value has been taken.
  bool Ended() const { return channel_->Drained(); }
  /// Values queued and not yet taken.
  std::size_t Size() const { return channel_->Size(); }
  /// The room of the channel.
  std::size_t Capacity() const { return channel_->Capacity(); }

  /// Receives until the stream ends: `for (auto& t : receiver)`.
  typename Channel<T>::Iterator begin() const { return channel_->begin(); }
  /// The end of the stream.
  std::default_sentinel_t end() const { return {}; }

  /// Whether both views show the same channel.
  friend bool operator==(const Receiver& a, const Receiver& b) { return a.channel_ == b.channel_; }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace quorvex
