/*
 * One mutex guards the deque, so pushes from any thread and the UI thread's non-blocking pops keep
 * first-in first-out order.
 */
#include "app/ui_queue.h"

namespace darrowin {

void UiQueue::push(Callback callback) {
  std::lock_guard lock(_mutex);
  _callbacks.push_back(std::move(callback));
}

std::optional<UiQueue::Callback> UiQueue::try_pop() {
  std::lock_guard lock(_mutex);
  if (_callbacks.empty()) return std::nullopt;
  Callback next = std::move(_callbacks.front());
  _callbacks.pop_front();
  return next;
}

}  // namespace darrowin
