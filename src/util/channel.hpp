/*
 * Passes values between threads through a block of shared state that both ends hold by shared_ptr;
 * channel() and oneshot() create the block and hand out its ends. Each end records its departure
 * there under the mutex: the queue keeps a count of senders and a flag for the receiver, the
 * one-shot a flag for each side. The sending side then notifies, since only receivers wait. An end
 * that is default-constructed, moved from or closed holds no block and behaves as if its peer were
 * gone.
 */
#pragma once
// Unbounded multi-producer single-consumer channel and a one-shot channel. A channel closes
// for its receiver when the last sender is gone; a send fails once the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "util/clock.hpp"

namespace duz {

inline constexpr const char* kSendOnClosed = "sending on a closed channel";

// Closed is final, while after Timeout or Empty a later call may still bring a value.
enum class RecvError { Closed, Timeout, Empty };
// How `Receiver::wait_or_woken` ended.
enum class WaitEnd { Value, Woken, Timeout, Closed };
const char* recv_error_text(RecvError e);

namespace detail {
// State common to all ends of one channel; every field but the condition variable is read and
// written under `mutex`.
template <typename T>
struct ChannelShared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  // Counts the Sender objects that hold this block. At 0 no new value can come, but those already
  // queued are still delivered.
  int senders = 0;
  bool receiver_alive = true;
  // Only goes up; the receiver compares it with the count it last answered for, so no flag has to
  // be cleared.
  std::uint64_t wakes = 0;
};
}  // namespace detail

template <typename T>
class Receiver;

// Ends the receiver's `wait_or_woken` without sending anything, for a receiver that also waits
// on something that is not a message (a ring another thread fills). It does not keep the
// channel open: only senders do.
template <typename T>
class Waker {
 public:
  Waker() = default;
  void wake() const {
    if (!shared_) return;
    {
      // Under the lock, so that a receiver between its look and its wait cannot miss it.
      std::lock_guard lock(shared_->mutex);
      ++shared_->wakes;
    }
    shared_->ready.notify_one();
  }

 private:
  friend class Receiver<T>;
  explicit Waker(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : shared_(other.shared_) { retain(); }
  // The count stays as it is: this object takes over the share of `other`, whose null pointer
  // makes its own release() do nothing.
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      // Cannot close the channel by accident when both share one block, because `other` still
      // holds its own count.
      release();
      shared_ = other.shared_;
      retain();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Success means that the value was queued, not that it will be received. On failure the value is
  // destroyed, unlike in the one-shot's send.
  tl::expected<void, std::string> send(T value) const {
    if (!shared_) return tl::unexpected(std::string(kSendOnClosed));
    {
      std::lock_guard lock(shared_->mutex);
      // Checked under the same lock as the push, so a concurrent close() either finds the value in
      // the queue and drops it or makes this send fail.
      if (!shared_->receiver_alive) return tl::unexpected(std::string(kSendOnClosed));
      shared_->queue.push_back(std::move(value));
    }
    // One is enough, as a channel has a single receiver.
    shared_->ready.notify_one();
    return {};
  }
  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }
  // Tells whether this object holds a channel, not whether the receiver is still there;
  // is_closed() answers that.
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) { retain(); }
  void retain() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    // A waiting receiver must look again, since a count of 0 ends its wait. The block is let go
    // only afterwards, because the condition variable lives in it.
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }
  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

// The single consuming end, movable but not copyable. Closing or destroying it drops the queued
// values and makes later sends fail.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
      // The seen count belongs to the block: the old one compared with another channel's wakes
      // could report a wake that did not happen or miss one that did.
      seen_wakes_ = other.seen_wakes_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; Closed once every sender is gone and the queue is empty.
  tl::expected<T, RecvError> recv() {
    if (!shared_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(shared_->mutex);
    // wake() notifies this condition too, but the predicate ignores it, so a plain recv() goes
    // back to sleep.
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take(lock);
  }
  tl::expected<T, RecvError> recv_timeout(Duration limit) {
    if (!shared_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(shared_->mutex);
    // The predicate is tested before sleeping and again at the time limit, so a value already
    // queued is taken even with a limit of zero.
    if (!shared_->ready.wait_for(lock, limit, [&] { return !shared_->queue.empty() || shared_->senders == 0; })) {
      return tl::unexpected(RecvError::Timeout);
    }
    return take(lock);
  }
  // Waits, taking nothing, until a value is waiting, the channel is closed, a waker has woken it
  // since this last answered Woken, or `limit` has passed. A waiting value or the channel's end
  // wins over a wake.
  WaitEnd wait_or_woken(Duration limit) {
    if (!shared_) return WaitEnd::Closed;
    std::unique_lock lock(shared_->mutex);
    const bool ended = shared_->ready.wait_for(lock, limit, [&] {
      return !shared_->queue.empty() || shared_->senders == 0 || shared_->wakes != seen_wakes_;
    });
    if (!ended) return WaitEnd::Timeout;
    // Leaves seen_wakes_ alone, so a wake that came along with a value is still reported once the
    // queue is empty.
    if (!shared_->queue.empty()) return WaitEnd::Value;
    if (shared_->senders == 0) return WaitEnd::Closed;
    // Takes over the whole count: three wakes since the last answer, say from 2 to 5, give one
    // Woken.
    seen_wakes_ = shared_->wakes;
    return WaitEnd::Woken;
  }
  Waker<T> waker() const { return Waker<T>(shared_); }
  tl::expected<T, RecvError> try_recv() {
    if (!shared_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(shared_->mutex);
    if (shared_->queue.empty()) {
      // Told apart under the lock: Empty is answered while a sender is left, Closed when none can
      // add a value.
      return tl::unexpected(shared_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    }
    return take(lock);
  }
  explicit operator bool() const { return shared_ != nullptr; }
  // May be called repeatedly. Nobody is notified, because senders do not wait; they find the flag
  // at their next send.
  void close() {
    if (!shared_) return;
    std::deque<T> dropped;  // released outside the lock: a value may own other channels
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    shared_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {}
  // Call with the mutex held, which the unused lock parameter is there to show.
  tl::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    // After a wait, an empty queue means that the wait ended because the last sender went.
    if (shared_->queue.empty()) return tl::unexpected(RecvError::Closed);
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }
  std::shared_ptr<detail::ChannelShared<T>> shared_;
  std::uint64_t seen_wakes_ = 0;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::ChannelShared<T>>();
  // The block starts with no senders; building the Sender raises the count to 1, and moving it
  // into the pair keeps it there.
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// One value, once.
namespace detail {
// `sender_gone` is set by a successful send as well, so it means that no further value can come; a
// reader has to look at `value` first.
template <typename T>
struct OneShotShared {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Consumes the sender. Fails (giving the value back) when the receiver is gone.
  tl::expected<void, T> send(T value) {
    if (!shared_) return tl::unexpected(std::move(value));
    // Empties this sender whatever the outcome: a second send fails and the destructor has nothing
    // left to do. The local pointer also keeps the block alive through the notify below, even if
    // the receiver takes the value and goes at once.
    auto shared = std::move(shared_);
    std::unique_lock lock(shared->mutex);
    shared->sender_gone = true;
    // Checked under the lock that drop() of the receiver takes, so the value is either stored
    // before it leaves or given back.
    if (shared->receiver_gone) return tl::unexpected(std::move(value));
    shared->value = std::move(value);
    lock.unlock();
    shared->ready.notify_all();
    return {};
  }
  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone;
  }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotShared<T>> s) : shared_(std::move(s)) {}
  // Leaving without a send sets the flag with no value stored, which the receiver reads as Closed.
  void drop() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }
  std::shared_ptr<detail::OneShotShared<T>> shared_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  tl::expected<T, RecvError> recv() {
    if (!shared_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(shared_->mutex);
    // Once the value has been taken the flag remains set, so another call answers Closed at once
    // instead of blocking.
    shared_->ready.wait(lock, [&] { return shared_->value.has_value() || shared_->sender_gone; });
    return take();
  }
  // Timeout leaves the receiver usable; Closed when the sender went without sending.
  tl::expected<T, RecvError> recv_timeout(Duration limit) {
    if (!shared_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ready.wait_for(lock, limit, [&] { return shared_->value.has_value() || shared_->sender_gone; })) {
      return tl::unexpected(RecvError::Timeout);
    }
    return take();
  }
  tl::expected<T, RecvError> try_recv() {
    if (!shared_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(shared_->mutex);
    if (!shared_->value && !shared_->sender_gone) return tl::unexpected(RecvError::Empty);
    return take();
  }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotShared<T>> s) : shared_(std::move(s)) {}
  // Needs the mutex held by the caller. An empty `value` here means that the sender left without
  // sending or that the value was already taken.
  tl::expected<T, RecvError> take() {
    if (!shared_->value) return tl::unexpected(RecvError::Closed);
    T v = std::move(*shared_->value);
    // Moving out of an optional leaves it engaged; without the reset a second call would return
    // the moved-from value.
    shared_->value.reset();
    shared_->sender_gone = true;
    return v;
  }
  void drop() {
    if (!shared_) return;
    // Declared outside the locked block, so an unread value is destroyed after the mutex is
    // released; its destructor may do work of its own.
    std::optional<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
      dropped.swap(shared_->value);
    }
    shared_.reset();
  }
  std::shared_ptr<detail::OneShotShared<T>> shared_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto shared = std::make_shared<detail::OneShotShared<T>>();
  return {OneShotSender<T>(shared), OneShotReceiver<T>(shared)};
}

}  // namespace duz
