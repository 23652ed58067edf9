#pragma once
// The hand-over from background threads to the UI thread: an unbounded first-in first-out
// queue of callbacks that the UI thread drains on a timer.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace darrowin {

class UiQueue {
 public:
  using Callback = std::function<void()>;

  // Appends `callback`; safe from any thread.
  void push(Callback callback);
  // The oldest callback, or nullopt when the queue is empty; never waits.
  std::optional<Callback> try_pop();

 private:
  std::mutex _mutex;
  std::deque<Callback> _callbacks;
};

}  // namespace darrowin
