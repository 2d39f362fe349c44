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

  // For shots taken by several processes in turn into one directory: a
  // child's index numbers its shots after `lastSeq` and leaves shots.json
  // to the parent, which adopts each record the child hands it.
  void continueAfter(unsigned lastSeq, bool writesIndex);
  bool adopt(unsigned seq, std::string recordText, std::string* error);
  unsigned lastSeq() const;
  size_t count() const;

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
  std::vector<ShotRecord> records_;  // the shots this index took
  std::vector<std::string> texts_;   // every entry of shots.json, adopted ones included
  unsigned lastSeq_ = 0;
  bool writesIndex_ = true;
};

}  // namespace shots
