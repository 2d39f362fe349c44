// Audio in or out of formats other than WAV, through ffmpeg on the Linux
// side and a FIFO between it and the run:
// - an input that is not WAV (FLAC, MP3, Ogg, M4A, ...), or WAV in an
//   encoding the host does not decode itself (GSM), comes out of ffmpeg as a
//   WAV stream of 64-bit float, which holds every decoder's output exactly;
//   the host's own conversion makes the PCM the plug-in gets;
// - an output named for another format (song.flac) goes into ffmpeg as a
//   WAV stream and is encoded into the output's new file, which the run
//   renames over the target only once ffmpeg has finished without fault.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "host/audio/byte_io.h"
#include "host/os/files_win32.h"
#include "host/plot/unix_program_win32.h"

namespace host {

// ffmpeg (or the program DSPHOST_FFMPEG names) started on a script of ours,
// with a FIFO, a log of its messages and the temporary names they take.
class FfmpegPipe {
 public:
  FfmpegPipe() = default;
  ~FfmpegPipe();
  FfmpegPipe(const FfmpegPipe&) = delete;
  FfmpegPipe& operator=(const FfmpegPipe&) = delete;

  // Makes the FIFO and starts `commands` (a shell script of which $f is the
  // FIFO, $e the log, $x the program, $1... the arguments), and waits until
  // the FIFO exists. `doing` says what for ("decode", "encode").
  bool start(const std::string& commands, const std::vector<std::string>& arguments, const std::string& doing,
             std::string* error);
  const std::wstring& fifo() const { return fifo_; }
  std::optional<int> status() { return program_.status(); }
  // Waits for the end: empty when the program succeeded, else why not.
  std::string finish(DWORD milliseconds);
  std::string reason(int status) const;

 private:
  UnixProgram program_;
  std::string programName_ = "ffmpeg", doing_;
  bool started_ = false;
  std::wstring base_, fifo_, log_, ready_;
};

class FfmpegInput final : public audio::ByteSource {
 public:
  // Starts the decoding of the file at the Linux path and opens the FIFO;
  // this source then reads the WAV stream from it.
  bool start(const std::string& path, std::string* error);

  int64_t read(uint8_t* buffer, size_t n) override;
  bool seekable() const override { return false; }
  bool seek(uint64_t) override { return false; }
  std::optional<uint64_t> size() const override { return std::nullopt; }
  std::string error() const override { return file_.error(); }

  // After the FIFO's end, or when what came out is no WAV: empty when
  // ffmpeg decoded everything, otherwise why not, in one line.
  std::string finish() { return pipe_.finish(30000); }

 private:
  FfmpegPipe pipe_;
  InputFile file_;
  bool started_ = false;
};

class FfmpegOutput final : public audio::ByteSink {
 public:
  ~FfmpegOutput() override;
  // Starts ffmpeg writing `muxer` ("flac", "mp3", ...) into the file at the
  // Linux path (the output's new file) and opens the FIFO it reads.
  bool start(const std::string& muxer, const std::string& path, std::string* error);

  bool write(const uint8_t* bytes, size_t n) override;
  bool seekable() const override { return false; }
  bool seek(uint64_t) override { return false; }
  std::string error() const override { return error_; }

  // Ends the stream and waits for ffmpeg to finish the file: empty when it
  // encoded everything, otherwise why not, in one line.
  std::string finish();

 private:
  bool flush();
  void close();

  FfmpegPipe pipe_;
  HANDLE fifo_ = INVALID_HANDLE_VALUE;
  std::vector<uint8_t> buffer_;
  std::string error_;
};

}  // namespace host
