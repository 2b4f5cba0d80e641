#include "app.hpp"

#include "lifecycle.hpp"

namespace tulvik {

void setup_app(Host&) { write_pid_file(); }

}  // namespace tulvik
