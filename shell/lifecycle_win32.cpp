#include "modules/grabber/grabber.h"
#include "shell/lifecycle.h"

namespace shell {

void libraryStartup() { grabber::startup(); }

void libraryShutdown() { grabber::shutdown(); }

}  // namespace shell
