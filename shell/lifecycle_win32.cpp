#include "shell/lifecycle.h"

#include "modules/grabber/grabber.h"

namespace shell {

void libraryStartup() { grabber::startup(); }

void libraryShutdown() { grabber::shutdown(); }

}  // namespace shell
