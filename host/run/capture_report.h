// What dsphost tells about the grabber's captures: which file this run's
// plug-in created under C:\WAcapture, where it lies on the Linux side, and
// whether it holds exactly the audio that was played. The file is known by
// the plug-in's own call that created it, so runs side by side each find
// their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/audio/content_hash.h"
#include "host/audio/wav_format.h"

namespace host {

constexpr char kGrabberDescription[] = "DSP Testmodul 2 (Audiograbber)";

// What the run handed the module, summed up as it went.
struct PlayedAudio {
  audio::Format format;
  audio::ContentHash hash;  // of every byte given, in order
};

// The capture among the files the plug-in wrote, if any.
std::optional<std::wstring> findCapture(const std::vector<std::wstring>& written);

// Prints the capture, its Unix path and whether its format and data equal
// what was played. False, with a one-line reason, when they differ or it
// cannot be read.
bool reportCapture(const std::wstring& capture, const PlayedAudio& played, std::string* error);

}  // namespace host
