#include "app.hpp"

#include <unistd.h>

#include "logging/file_log.hpp"
#include "state/app_state.hpp"

namespace tulvik {

void run() {
  init_file_logging();
  static AppState state;
  for (;;) pause();
}

}  // namespace tulvik
