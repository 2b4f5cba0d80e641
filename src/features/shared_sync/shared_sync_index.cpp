#include "features/shared_sync/shared_sync_index.hpp"

namespace tulvik {

SharedIndexLock lock_shared_index() {
  static std::mutex mutex;
  static SharedProjectIndex index;
  return SharedIndexLock(mutex, index);
}

}  // namespace tulvik
