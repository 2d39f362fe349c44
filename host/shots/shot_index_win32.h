// The shots of one run: numbered PNGs of plug-in windows in one directory,
// and shots.json beside them, rewritten whole after each shot.
#pragma once

#include <windows.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/shots/shot_records.h"

namespace shots {

// A message box (a dialog with a box's text control), another dialog, or
// any other window.
ShotKind shotKindOf(HWND window);

class ShotIndex {
 public:
  using Clock = std::chrono::steady_clock;

  // Shots go into `directory` (UTF-8, a Unix or a Windows path, as the user
  // gave it); their times count from `runStart`.
  explicit ShotIndex(std::string directory, Clock::time_point runStart = Clock::now());

  // Makes the directory (with its parents) and writes an empty index.
  bool open(std::string* error);

  // Takes a picture of the window now (see captureWindow), writes it as the
  // next numbered PNG and rewrites shots.json; gives what it recorded, or
  // nothing with a one-line reason. Any thread may call this, the window's
  // own included, and several at once: each shot gets its own number.
  std::optional<ShotRecord> shoot(HWND window, int module, ShotKind kind, std::string* error);

  std::vector<ShotRecord> records() const;
  const std::string& directory() const { return directory_; }
  // The name of a file in the directory, in the directory's own spelling.
  std::string pathOf(const std::string& file) const;

 private:
  bool writeIndex(std::string* error) const;

  const std::string directory_;
  const Clock::time_point start_;
  mutable std::mutex lock_;
  std::vector<ShotRecord> records_;
  unsigned lastSeq_ = 0;
};

}  // namespace shots
