// What dsphost tells about the grabber's captures: which file a run
// produced, where it lies on the Linux side, and whether it holds exactly
// the audio that was played.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/audio/wav_file.h"

namespace host {

// The directory the grabber writes to, and its Unix path under Wine (empty
// when the system cannot tell).
constexpr char kCaptureDirectory[] = "C:\\WAcapture";
constexpr char kGrabberDescription[] = "DSP Testmodul 2 (Audiograbber)";
std::string unixPath(const std::string& dosPath);

class CaptureWatch {
 public:
  // Notes the captures present before the run.
  CaptureWatch();

  // Prints the capture that appeared since, its Unix path and whether its
  // format and data equal what was played. False, with a one-line reason,
  // when none appeared or it differs or cannot be read.
  bool report(const wav::Audio& played, std::string* error) const;

 private:
  std::set<std::string> before_;
};

}  // namespace host
