/*
 * Swaps the sender out under the lock and calls it unlocked, so a sender may itself call `send`
 * without deadlock.
 */
#include "host/invocation.hpp"

namespace tulvik {

void Reply::send(Result<Answer> answer) {
  Sender sender;
  {
    std::lock_guard lock(mutex_);
    sender = std::exchange(sender_, nullptr);
  }
  if (sender) sender(std::move(answer));
}

}  // namespace tulvik
