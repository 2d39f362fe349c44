// dsphost's two streams: results on stdout, diagnostics and progress on
// stderr, UTF-8 with LF line ends. Progress is drawn only when stderr is a
// terminal, on one line, and is cleared before any other line is printed.
// Every function may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace host::console {

void setUp();

void out(const std::string& line);  // a line of results; the newline is added
// From now on results go to stderr too: stdout carries audio.
void resultsToStderr();
void err(const std::string& line);  // a line of diagnostics, as given: callers prefix "dsphost: "
void raw(const std::string& text);  // text on stdout as it stands (help texts)

// Why results could not be written to stdout (a full device, a closed
// stream: "No space left on device"), once: a command whose results are
// lost fails, as echo does.
std::optional<std::string> resultsLost();

bool progressShown();
void progress(const std::string& text);
void clearProgress();

}  // namespace host::console
