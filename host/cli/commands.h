// From a parsed command line to each command's options: the checks that need
// no plug-in and no file, so that a usage error is found before anything runs.
#pragma once

#include <optional>

#include "host/cli/arguments.h"
#include "host/run/run.h"
#include "host/validate/validate.h"

namespace cli {

std::optional<host::RunOptions> runOptions(const Invocation& invocation, UsageError* error);
std::optional<host::ValidateOptions> validateOptions(const Invocation& invocation, UsageError* error);

}  // namespace cli
