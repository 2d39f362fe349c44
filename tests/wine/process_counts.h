// The host's counts of threads and handles, under the names the tests use.
#pragma once

#include "host/os/process_counts_win32.h"

namespace testsupport {

using host::handleCount;
using host::threadsOfThisProcess;

}  // namespace testsupport
