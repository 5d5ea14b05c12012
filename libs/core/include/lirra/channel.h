// An unbounded channel with many senders and one receiver.
//
// send() fails once the receiver is gone; recv() reports Disconnected once
// every sender is gone and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lirra {

// Timeout means the channel is still open but nothing arrived in time; for try_recv, that nothing
// is queued now. The output value is written only on Ok.
enum class RecvStatus { Ok, Timeout, Disconnected };

namespace detail {
// Shared by both ends through shared_ptr, so it outlives whichever goes first. The mutex guards
// the queue, the sender count and the receiver flag.
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      // If both handles share one channel, the count dips but cannot reach zero here, because `o`
      // still holds its own place.
      detach();
      s_ = o.s_;
      attach();
    }
    return *this;
  }
  // The moved handle takes over the source's place in the count, so there is no attach; the
  // emptied source later detaches as a no-op.
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`; false (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    // Notifying after the lock is released spares the woken receiver a wait for the mutex.
    s_->ready.notify_one();
    return true;
  }

  bool valid() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mutex);
      last = --s_->senders == 0;
    }
    // A receiver blocked on an empty queue must wake to see that no sender is left. This has to
    // precede the reset, which may free the state.
    if (last) s_->ready.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next value; nullopt once every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    // A non-empty queue also ends the wait, so values queued before the last sender left are still
    // delivered. Needs a Receiver that holds a channel.
    s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop(lock);
  }

  // Waits until `deadline` at the latest.
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, T& out) {
    std::unique_lock lock(s_->mutex);
    // The predicate is tested once more at the deadline, so a value that is queued by then is
    // returned rather than reported as Timeout.
    if (!s_->ready.wait_until(lock, deadline,
                              [&] { return !s_->queue.empty() || s_->senders == 0; })) {
      return RecvStatus::Timeout;
    }
    auto v = pop(lock);
    if (!v) return RecvStatus::Disconnected;
    out = std::move(*v);
    return RecvStatus::Ok;
  }

  // Takes a value if one is queued now.
  RecvStatus try_recv(T& out) {
    // A deadline in the past makes the wait test its predicate and return without sleeping for a
    // value.
    return recv_until(std::chrono::steady_clock::time_point::min(), out);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  // The unused lock parameter makes callers show that they hold the mutex.
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    // Undelivered values are destroyed now, not when the last Sender lets go of the state.
    s_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  // The Sender constructor raises the count from 0 to 1, so the new channel does not start out
  // disconnected.
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace lirra
