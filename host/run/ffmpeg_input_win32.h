// Audio that is not WAV (FLAC, MP3, Ogg, M4A, ...), or WAV in an encoding
// the host does not decode itself (GSM), decoded by ffmpeg on the Linux
// side into a FIFO that the run reads as a WAV stream of 64-bit float: every
// decoder's output, integer or float, fits it exactly, and the host's own
// conversion makes the PCM the plug-in gets.
#pragma once

#include <optional>
#include <string>

#include "host/audio/byte_io.h"
#include "host/os/files_win32.h"
#include "host/plot/unix_program_win32.h"

namespace host {

class FfmpegInput final : public audio::ByteSource {
 public:
  FfmpegInput() = default;
  ~FfmpegInput() override;
  FfmpegInput(const FfmpegInput&) = delete;
  FfmpegInput& operator=(const FfmpegInput&) = delete;

  // Starts ffmpeg (or the program DSPHOST_FFMPEG names) on the file and
  // waits until its FIFO exists; open() opens it, and this source then reads
  // the WAV stream from it.
  bool start(const std::wstring& input, std::string* error);
  bool open(std::string* error);

  int64_t read(uint8_t* buffer, size_t n) override;
  bool seekable() const override { return false; }
  bool seek(uint64_t) override { return false; }
  std::optional<uint64_t> size() const override { return std::nullopt; }
  std::string error() const override { return file_.error(); }
  // After the FIFO's end, or when what came out is no WAV: ffmpeg's status
  // as one line, empty when it decoded everything.
  std::string finish();

 private:
  std::string reason(int status);

  UnixProgram program_;
  InputFile file_;
  bool started_ = false;
  std::string programName_ = "ffmpeg";
  std::wstring base_, fifo_, log_, ready_;
  std::string fifoUnix_;
};

}  // namespace host
