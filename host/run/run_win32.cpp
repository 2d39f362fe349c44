#include <windows.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/audio/frame_flow.h"
#include "host/audio/levels.h"
#include "host/audio/signal.h"
#include "host/audio/wav_codecs.h"
#include "host/audio/wav_reader.h"
#include "host/audio/wav_writer.h"
#include "host/os/console_win32.h"
#include "host/os/files_win32.h"
#include "host/os/interrupt_win32.h"
#include "host/os/text_win32.h"
#include "host/plot/unix_program_win32.h"
#include "host/plugin/block_room_win32.h"
#include "host/plugin/child_win32.h"
#include "host/plugin/dsp_host_win32.h"
#include "host/plugin/header_rule_win32.h"
#include "host/plugin/import_hooks_win32.h"
#include "host/run/block_pump_win32.h"
#include "host/run/capture_report.h"
#include "host/run/ffmpeg_win32.h"
#include "host/run/level_monitor_win32.h"
#include "host/run/level_timeline.h"
#include "host/run/run.h"
#include "host/shots/shot_index_win32.h"
#include "host/validate/json.h"

namespace host {
namespace {

constexpr DWORD kHookProbeMilliseconds = 10000;

// How long what the plug-in left is watched after the last FreeLibrary.
constexpr DWORD kAfterUnloadMs = 100;

int failure(const std::string& message) {
  console::err("dsphost: " + message);
  return 1;
}

// Ends the run when a call into the plug-in does not return: a headless
// run must never hang. Not used when a person answers the boxes.
class HangWatch {
 public:
  HangWatch(const DspHost& host, uint32_t milliseconds) : host_(host) {
    thread_ = std::thread([this, milliseconds] {
      // Formatted once now: the C runtime sets up a thread's formatting
      // state on its first use, and then needs the loader lock, which a
      // FreeLibrary that does not return holds.
      const std::string after = std::to_string(milliseconds);
      while (WaitForSingleObject(stop_, std::min<DWORD>(200, milliseconds)) == WAIT_TIMEOUT) {
        if (const auto what = host_.callRunningFor(milliseconds)) {
          removeAbnormalExitFiles();
          console::err("dsphost: " + *what + " has not returned after " + after + " ms; the run is ended");
          TerminateProcess(GetCurrentProcess(), 1);
        }
      }
    });
  }
  ~HangWatch() {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  const DspHost& host_;
  HANDLE stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread_;
};

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void printHeader(const std::string& plugin, const DspHeader& header) {
  char version[16];
  std::snprintf(version, sizeof version, "0x%X", static_cast<unsigned>(header.version));
  const auto description = pluginText(header.description);
  console::out(baseName(plugin) + ": header version " + version + ", " +
               (description ? "\"" + *description + "\"" : shownPluginText(header.description)));
  if (const std::string note = headerVersionNote(header.version); !note.empty())
    console::err("dsphost: note: " + note);
}

// What the module returns goes into the WAV writer as it comes, encoded
// back into the input's own format when that is asked for (through a buffer
// made before the audio runs: a module returns at most twice its block).
class WriterSink : public FrameWriter {
 public:
  WriterSink(audio::WavWriter& writer, const audio::Format& format, const std::string& name,
             const audio::StoredFormat* encodeAs, int64_t blockFrames)
      : writer_(writer), format_(format), name_(name), encodeAs_(encodeAs) {
    if (encodeAs_) encoded_.resize(static_cast<size_t>(2 * blockFrames) * encodeAs_->unitBytes);
  }
  bool write(const uint8_t* frames, int64_t count, std::string* error) override {
    bool written;
    if (encodeAs_) {
      audio::encodeFrames(format_, frames, count, *encodeAs_, encoded_.data());
      written = writer_.write(encoded_.data(), static_cast<size_t>(count) * encodeAs_->unitBytes);
    } else {
      written = writer_.write(frames, static_cast<size_t>(count * format_.blockAlign()));
    }
    if (written) return true;
    *error = "cannot write " + name_ + ": " + writer_.error();
    return false;
  }

 private:
  audio::WavWriter& writer_;
  audio::Format format_;
  const std::string& name_;
  const audio::StoredFormat* encodeAs_;
  std::vector<uint8_t> encoded_;
};

void printNotes(const std::string& name, const std::vector<std::string>& notes, size_t* printed) {
  for (; *printed < notes.size(); ++*printed) console::err("dsphost: note: " + name + ": " + notes[*printed]);
}

// ---- the summary -----------------------------------------------------------

std::string levelLine(const std::optional<audio::Levels>& levels) {
  if (!levels) return "no samples";
  return "peak " + audio::formatDb(levels->peakDbfs) + " dBFS, RMS " + audio::formatDb(levels->rmsDbfs) + " dBFS";
}

void printSummary(const audio::Format& format, const PumpResult& played, const audio::FrameFlow& flow,
                  int64_t blockFrames, const std::optional<audio::Levels>& in,
                  const std::optional<audio::Levels>& out) {
  const double rate = format.rate;
  if (played.framesIn == 0) {
    console::out("played: nothing (no frames)");
  } else {
    console::out("played: " + plural(played.framesIn, "frame", "frames") + " (" +
                 fixed(static_cast<double>(played.framesIn) / rate, 2) + " s) in " +
                 plural(played.blocks, "block", "blocks") + " of up to " + plural(blockFrames, "frame", "frames"));
    const int64_t held = played.framesIn - played.framesOut;
    const audio::FrameFlow::Outcome outcome = flow.outcome();
    std::string returned = "returned: " + plural(played.framesOut, "frame", "frames") + " (" +
                           fixed(static_cast<double>(played.framesOut) / rate, 2) + " s), ";
    // Latency is what comes back later; a length that differs for good is
    // not held back.
    if (outcome.lengthChanged) {
      returned += audio::describeLengthChange(outcome.ratio);
    } else if (held == 0) {
      returned += "latency 0 frames";
    } else if (held > 0) {
      returned += "latency " + plural(held, "frame", "frames") + " (" +
                  fixed(1000.0 * static_cast<double>(held) / rate, 1) + " ms, held back at the end)";
    } else {
      returned += plural(-held, "frame", "frames") + " more than it was given";
    }
    console::out(returned);
  }
  console::out("level in:  " + levelLine(in));
  console::out("level out: " + levelLine(out));
  if (in && out) {
    if (std::isinf(in->rmsDbfs) && std::isinf(out->rmsDbfs)) {
      console::out("change: none (silence in, silence out)");
    } else {
      console::out("change: RMS " + audio::formatDb(out->rmsDbfs - in->rmsDbfs) + " dB");
    }
  }
  if (played.blocks > 0) {
    const double perBlock = played.modifySeconds / static_cast<double>(played.blocks);
    console::out("ModifySamples: " + fixed(played.modifySeconds * 1e3, 3) + " ms in all, " + fixed(perBlock * 1e6, 2) +
                 " us per block on average, " + fixed(played.worstSeconds * 1e6, 2) + " us at most");
  }
}

// `--plot`: the rows of the level timeline go to a CSV file in the
// temporary directory as they come, and scripts/plot-levels draws them into
// a picture there too, which then goes to the target as any output does:
// beside it first, in place only when the run has succeeded.
class Plot {
 public:
  Plot(std::string target, const audio::Format& format)
      : timeline(format, std::max<int64_t>(1, format.rate / 10), [this](const LevelTimeline::Row& row) { put(row); }),
        target_(std::move(target)) {}
  ~Plot() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    for (const std::string* path : {&csvUnix_, &pictureUnix_}) {
      if (path->empty()) continue;
      std::string why;
      removeFile(*path, &why);
      keepAtAbnormalExit(*path);
    }
  }
  Plot(const Plot&) = delete;
  Plot& operator=(const Plot&) = delete;

  // Checks the target and makes the temporary files, before anything plays.
  bool open(std::string* error) {
    if (!output_.create(target_, error)) return false;
    wchar_t directory[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, directory) || !GetTempFileNameW(directory, L"dsp", 0, name)) {
      *error = "cannot draw " + target_ + ": no temporary file for its data: " + reason(GetLastError());
      return false;
    }
    const std::wstring csv = name;
    csvUnix_ = unixPath(csv);
    removeAtAbnormalExit(csvUnix_);
    file_ = CreateFileW(csv.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY,
                        nullptr);
    if (file_ == INVALID_HANDLE_VALUE || csvUnix_.empty()) {
      *error = "cannot draw " + target_ + ": no temporary file for its data: " + reason(GetLastError());
      return false;
    }
    write(LevelTimeline::csvHeader());
    return true;
  }

  // Draws the rows with the Linux side's plot-levels and hands the picture
  // to the target's new file; commit() puts it in place.
  bool draw(const std::string& title, std::string* error) {
    timeline.finish();
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    wchar_t self[MAX_PATH * 4];
    const std::wstring exe(self, GetModuleFileNameW(nullptr, self, MAX_PATH * 4));
    // dsphost.exe lives in build/win32 of the checkout whose scripts/ draws.
    const std::string script = unixPath(exe.substr(0, exe.find_last_of(L"\\/")) + L"\\..\\..\\scripts\\plot-levels");
    if (script.empty()) {
      *error = "cannot draw " + target_ + ": scripts/plot-levels of this checkout cannot be found";
      return false;
    }
    // The picture's kind goes by the target's extension.
    const size_t dot = target_.find_last_of("./");
    pictureUnix_ = csvUnix_ + ".plot" + (dot != std::string::npos && target_[dot] == '.' ? target_.substr(dot) : "");
    removeAtAbnormalExit(pictureUnix_);
    std::string why;
    const auto status = runUnixProgram({script, csvUnix_, pictureUnix_, "--title", title}, 60000, &why);
    if (!status) {
      *error = "cannot draw " + target_ + ": " + why;
      return false;
    }
    if (*status != 0) {
      *error = "cannot draw " + target_ + ": plot-levels ended with status " + std::to_string(*status) +
               (*status == 127 ? " (not found)" : "");
      return false;
    }
    InputFile picture;
    if (!picture.open(pictureUnix_, &why)) {
      *error = "cannot draw " + target_ + ": " + why;
      return false;
    }
    std::vector<uint8_t> piece(1 << 16);
    for (;;) {
      const int64_t n = picture.read(piece.data(), piece.size());
      if (n < 0) {
        *error = "cannot draw " + target_ + ": " + picture.error();
        return false;
      }
      if (n == 0) break;
      if (!output_.write(piece.data(), static_cast<size_t>(n))) {
        *error = "cannot write " + target_ + ": " + output_.error();
        return false;
      }
    }
    return output_.flush(error);
  }
  bool commit(std::string* error) { return output_.commit(error); }
  const OutputFile& output() const { return output_; }

  LevelTimeline timeline;

 private:
  void put(const LevelTimeline::Row& row) { write(LevelTimeline::csvLine(row)); }
  void write(const std::string& text) {
    DWORD written = 0;
    if (file_ != INVALID_HANDLE_VALUE)
      WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }

  std::string target_;
  OutputFile output_;
  std::string csvUnix_, pictureUnix_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// What the validation hook said, as `list` shows it after "validation hook: ".
std::string hookText(const HookProbe& probe, bool older) {
  switch (probe.kind) {
    case HookProbe::Kind::kNone:
      return older ? "none (a header older than 0x20 has none)"
                   : "none (the word after the module lookup is not code of the library)";
    case HookProbe::Kind::kHang: return "does not return (" + probe.detail + ")";
    case HookProbe::Kind::kFault:
      return "none (calling the word after the module lookup faulted: " + probe.detail + ")";
    case HookProbe::Kind::kAnswer:
      return "SF(1) = " + std::to_string(probe.answer) + " (" + (probe.expected() ? "as expected" : "unexpected") + ")";
    case HookProbe::Kind::kError: return "could not be called (" + probe.detail + ")";
  }
  return "";
}

}  // namespace

int listCommand(const std::string& plugin, bool asJson) {
  DspHost host;
  std::string error;
  if (!host.load(plugin, &error)) return failure(error);
  const DspHeader& header = *host.header();
  const HookProbe probe = probeHook(plugin, host.library(), header, kHookProbeMilliseconds);
  const bool older = headerVersionOf(header.version) == HeaderVersion::kOlder;
  if (asJson) {
    // Texts that are missing or cannot be read are null here; the lines
    // below show them as "(none)" and "(cannot be read)".
    auto text = [](const char* record) -> json::Value {
      const auto converted = pluginText(record);
      return converted ? json::Value(*converted) : json::Value();
    };
    json::Value report = json::Value::object();
    report["file"] = baseName(plugin);
    report["header_version"] = static_cast<unsigned>(header.version);
    report["description"] = text(header.description);
    json::Value& modules = report["modules"] = json::Value::array();
    for (size_t i = 0; i < host.modules().size(); ++i) {
      json::Value module = json::Value::object();
      module["index"] = static_cast<unsigned long>(i);
      module["description"] = text(host.modules()[i]->description);
      modules.push(std::move(module));
    }
    report["validation_hook"] = hookText(probe, older);
    console::out(json::write(report));
    return 0;
  }
  printHeader(plugin, header);
  for (size_t i = 0; i < host.modules().size(); ++i) {
    console::out("module " + std::to_string(i) + ": " + shownPluginText(host.modules()[i]->description));
  }
  console::out("validation hook: " + hookText(probe, older));
  return 0;
}

int runCommand(const RunOptions& options) {
  std::string error;
  // The input, opened and understood before anything else is touched.
  InputFile inputFile;
  std::optional<FfmpegInput> ffmpeg;
  audio::WavReader reader;
  std::optional<audio::Decoder> decoder;
  std::optional<audio::ToneSource> tone;
  std::string inputEncoding;  // what the input stores, when the plug-in gets something else
  audio::FrameSource* source = nullptr;
  std::string sourceName;
  size_t notesPrinted = 0;
  if (options.input.empty()) {
    const audio::Format builtIn = audio::builtInSignal().format();
    tone.emplace(audio::Format{builtIn.channels, builtIn.rate, options.bits ? options.bits : builtIn.bits}, 1000.0,
                 -6.0, 2.0);
    source = &*tone;
    sourceName = "built-in 1 kHz sine at -6 dBFS";
  } else {
    interrupt::waitingFor("waiting for " + (options.input == "-" ? std::string("standard input") : options.input));
    if (!inputFile.open(options.input, &error)) return failure(error);
    sourceName = options.input == "-" ? "standard input" : options.input;
    const bool wav = reader.open(inputFile);
    // What is not WAV, or WAV the host does not decode itself, ffmpeg decodes,
    // from the file itself: a pipe's first bytes are gone already.
    if (options.input != "-" && inputFile.seekable() &&
        ((!wav && reader.error() == "not a RIFF/WAVE file") ||
         (wav && reader.stored().encoding == audio::Encoding::foreign))) {
      const std::string what = wav ? reader.stored().describe() : "not a RIFF/WAVE file";
      ffmpeg.emplace();
      // By the name Linux has for it: the Windows path need not lead back to it.
      const std::string linux = linuxName(options.input);
      if (!ffmpeg->start(linux.empty() ? linux : absoluteLinuxPath(linux), &error))
        return failure(sourceName + ": " + what + ", and " + error);
      if (!reader.open(*ffmpeg)) {
        const std::string why = ffmpeg->finish();
        return failure(sourceName + ": " + what + ", and " + (why.empty() ? reader.error() : why));
      }
      sourceName += " (decoded by ffmpeg)";
      notesPrinted = reader.notes().size();  // of the stream between ffmpeg and the host, not of the file
    } else if (!wav) {
      return failure(sourceName + ": " + reader.error());
    }
    source = &reader;
    const audio::StoredFormat& stored = reader.stored();
    if (stored.encoding == audio::Encoding::foreign)
      return failure(sourceName + ": " + stored.describe() + " is not an encoding dsphost decodes");
    printNotes(sourceName, reader.notes(), &notesPrinted);
    // The player hands a DSP plug-in integer PCM whatever the file stores.
    const int32_t bits = options.bits ? options.bits : stored.defaultBits();
    if (!stored.plainPcm() || bits != stored.bits) {
      decoder.emplace(reader, stored, bits);
      if (reader.factFrames() && stored.framesPerUnit > 1) decoder->limitFrames(*reader.factFrames());
      source = &*decoder;
      inputEncoding = ffmpeg ? "" : stored.describe() + ", ";
    }
  }
  const audio::Format format = source->format();
  const std::optional<int64_t> total = source->totalFrames();
  if (ffmpeg && options.outputInInputFormat && !options.output.empty()) {
    return failure("cannot write " + options.output + " in the input's format: dsphost writes WAV (without "
                   "--out-format input it writes PCM)");
  }
  if (decoder && options.outputInInputFormat && !options.output.empty() && !audio::canEncode(reader.stored())) {
    return failure("cannot write " + options.output + " in the input's format: dsphost does not encode " +
                   reader.stored().describe() + " (without --out-format input it writes PCM)");
  }

  // No file is lost: the output is never the input, whatever the spelling,
  // and it is written beside the target, to replace it only at the end.
  std::optional<OutputFile> output;
  std::optional<FfmpegOutput> encoder;
  audio::WavWriter writer;
  const std::string outputName = options.output == "-" ? "standard output" : options.output;
  if (!options.output.empty()) {
    if (options.output != "-") {
      const auto in = inputFile.identity(), out = identity(options.output);
      if (in && out && *in == *out)
        return failure("cannot write " + options.output + ": it is the input file " + options.input);
    }
    // Results give way to the audio on standard output.
    interrupt::waitingFor("waiting for " + outputName);
    output.emplace();
    if (!output->create(options.output, &error)) return failure(error);
    if (output->standardOutput()) console::resultsToStderr();
    // Another format than WAV: ffmpeg encodes the WAV stream into the new file.
    if (!options.outputMuxer.empty()) {
      encoder.emplace();
      // A FIFO or a device has no new file beside it: ffmpeg writes the stream there.
      const std::string& into = output->temporary().empty() ? output->target() : output->temporary();
      if (!encoder->start(options.outputMuxer, into, &error))
        return failure("cannot write " + options.output + ": " + error);
    }
    audio::ByteSink& sink = encoder ? static_cast<audio::ByteSink&>(*encoder) : *output;
    audio::WavWriter::Options writing;
    // A module returns at most twice what it is given.
    if (total) {
      const uint64_t perFrame = decoder && options.outputInInputFormat ? reader.stored().unitBytes
                                                                       : static_cast<uint64_t>(format.blockAlign());
      writing.mostDataBytes = 2 * static_cast<uint64_t>(*total) * perFrame;
    }
    const bool fromFile = !options.input.empty();
    std::vector<uint8_t> formatChunk = audio::pcmFormatChunk(format);
    if (fromFile && (!decoder || (options.outputInInputFormat && !ffmpeg))) {
      formatChunk = reader.formatChunk();
    } else if (fromFile) {
      formatChunk = audio::pcmFormatChunkFor(format, reader.stored().extensible, reader.stored().channelMask);
    }
    if (fromFile) writing.trailingBytes = audio::carriedBytes(reader.chunksAfterData());
    if (!writer.begin(
            sink, formatChunk,
            fromFile ? std::span<const audio::Chunk>(reader.chunksBeforeData()) : std::span<const audio::Chunk>(),
            fromFile ? &reader : nullptr, writing))
      return failure("cannot write " + outputName + ": " + writer.error());
    // The header reaches the disk before anything plays: a full one says so now.
    if (!encoder && !output->flush(&error)) return failure(error);
  }

  // A block larger than the input is the input.
  const int64_t blockFrames =
      std::max<int64_t>(1, std::min<int64_t>(options.blockFrames, total.value_or(options.blockFrames)));
  const uint64_t blockBytes = static_cast<uint64_t>(blockFrames) * static_cast<uint64_t>(format.blockAlign());
  if (blockBytes > static_cast<uint64_t>(INT32_MAX)) {
    return failure("cannot hold a block of " + std::to_string(blockFrames) + " frames: it would be " +
                   std::to_string(blockBytes) + " bytes, and a block must stay below 2 GiB");
  }
  if (decoder) decoder->reserve(blockFrames);
  BlockRoom room;
  if (!room.allocate(roomBytes(format, blockFrames), &error)) {
    return failure("cannot hold a block of " + std::to_string(blockFrames) + " frames (room for " +
                   std::to_string(roomBytes(format, blockFrames)) + " bytes): " + error);
  }

  // Pictures of what the plug-in shows, taken as it shows it.
  std::optional<shots::ShotIndex> pictures;
  std::atomic<int> picturedModule{-1};
  if (!options.shotsDir.empty()) {
    pictures.emplace(options.shotsDir);
    if (!pictures->open(&error)) return failure(error);
  }
  // The levels over time, kept as CSV in a temporary file until they are drawn.
  std::optional<Plot> plot;
  if (!options.plotFile.empty()) {
    const auto in = inputFile.identity(), target = identity(options.plotFile);
    if (in && target && *in == *target)
      return failure("cannot write " + options.plotFile + ": it is the input file " + options.input);
    interrupt::waitingFor("waiting for " + options.plotFile);
    plot.emplace(options.plotFile, format);
    if (!plot->open(&error)) return failure(error);
    if (output && options.output != "-" && plot->output().seekable() &&
        ((target && output->targetIdentity() == target) ||
         absoluteLinuxPath(output->target()) == absoluteLinuxPath(plot->output().target())))
      return failure("cannot write " + options.plotFile + ": it is also the --out file");
  }

  interrupt::waitingFor("");

  HostOptions hostOptions;
  hostOptions.interactive = options.interactive;
  if (pictures) {
    hostOptions.picture = [&](HWND window) {
      std::string why;
      if (!pictures->shoot(window, picturedModule.load(), shots::shotKindOf(window), &why))
        console::err("dsphost: note: no picture of a window: " + why);
    };
  }
  DspHost host(hostOptions);
  host.setVersion(static_cast<LRESULT>(options.playerVersion));
  if (!host.load(options.plugin, &error)) return failure(error);
  const int64_t count = static_cast<int64_t>(host.modules().size());
  if (options.module < 0 || options.module >= count) {
    return failure("module " + options.moduleText + " is out of range: " + baseName(options.plugin) +
                   (count == 0 ? " has no modules" : " has modules 0 to " + std::to_string(count - 1)));
  }
  const int module = static_cast<int>(options.module);
  picturedModule.store(module);
  DspModule* chosen = host.modules()[static_cast<size_t>(module)];
  if (!chosen->modifySamples)
    return failure("module " + std::to_string(module) + ": ModifySamples is missing (a null pointer)");
  printHeader(options.plugin, *host.header());
  console::out("module " + std::to_string(module) + ": " + shownPluginText(chosen->description));
  console::out(
      "input: " + sourceName + ", " + plural(format.channels, "channel", "channels") + ", " +
      std::to_string(format.rate) + " Hz, " +
      (decoder ? inputEncoding + "played as " + std::to_string(format.bits) + "-bit PCM, "
               : std::to_string(format.bits) + " bits, ") +
      (total ? plural(*total, "frame", "frames") + " (" + fixed(static_cast<double>(*total) / format.rate, 2) + " s)"
             : std::string("length not known until its end")));

  // Results that cannot be shown make a failed run: it ends before playing.
  if (const auto why = console::resultsLost()) return failure("cannot write standard output: " + *why);

  // This library's grabber records what it is given into C:\WAcapture; the
  // run finds the file it made and checks it against what was played.
  const bool grabber = pluginText(chosen->description) == std::optional<std::string>(kGrabberDescription);
  auto written = std::make_unique<FileWriteWatch>(host.library());
  PlayedAudio given{format, {}};
  audio::LevelMeter inLevels(format), outLevels(format);

  std::optional<HangWatch> hangs;
  if (!options.interactive) hangs.emplace(host, options.timeoutMs);
  LevelMonitor monitor(host, options.states);
  const bool initialised = host.init(module, &error);
  std::string failed = initialised ? "" : error;
  if (initialised && options.config && !host.config(module, &error)) failed = error;
  PumpResult played;
  audio::FrameFlow flow;
  bool pumped = false;
  if (failed.empty() && !interrupt::requested()) {
    pumped = true;
    PumpSettings settings;
    settings.module = module;
    settings.format = format;
    settings.blockFrames = blockFrames;
    settings.total = total;
    settings.realtime = options.realtime;
    settings.started = [&] { monitor.start(); };
    // What went in counts once the module has taken it: a block it faulted
    // in, or returned a wrong count for, was not played.
    audio::LevelMeter pendingLevels = inLevels;
    audio::ContentHash pendingHash;
    int64_t pendingFrames = 0;
    settings.given = [&](const uint8_t* bytes, int64_t frames) {
      pendingFrames = frames;
      if (plot) {
        plot->timeline.addIn(bytes, frames, [&] {
          return std::pair{options.states.empty() ? std::string() : std::string(stateName(host.playbackState())),
                           levelWindowText().value_or("")};
        });
      }
      const size_t n = static_cast<size_t>(frames * format.blockAlign());
      pendingLevels = inLevels;
      pendingLevels.add(bytes, n);
      if (grabber) {
        pendingHash = given.hash;
        pendingHash.add(bytes, n);
      }
    };
    settings.returned = [&](const uint8_t* bytes, int64_t frames) {
      if (plot) plot->timeline.addOut(bytes, frames);
      flow.add(pendingFrames, frames);
      inLevels = pendingLevels;
      if (grabber) given.hash = pendingHash;
      outLevels.add(bytes, static_cast<size_t>(frames * format.blockAlign()));
    };
    WriterSink sink(writer, format, outputName,
                    decoder && options.outputInInputFormat ? &reader.stored() : nullptr, blockFrames);
    played = pump(host, settings, room, *source, output ? &sink : nullptr);
    if (!played.error.empty()) failed = played.error;
  }
  monitor.start();  // a run that never played still ends its script
  monitor.finish(failed.empty());
  if (initialised) {
    host.settle();
    if (!host.quit(module, &error) && failed.empty()) failed = error;
  }
  const int interrupted = interrupt::requested();
  if (!options.input.empty()) printNotes(sourceName, reader.notes(), &notesPrinted);
  if (ffmpeg && failed.empty() && !interrupted) {
    const std::string why = ffmpeg->finish();
    if (!why.empty()) failed = sourceName + ": " + why;
  }

  if (pumped && (played.blocks > 0 || played.error.empty()))
    printSummary(format, played, flow, blockFrames, inLevels.levels(), outLevels.levels());

  bool captureOk = true;
  std::string captureError;
  if (grabber) {
    const auto capture = findCapture(written->files());
    if (capture) {
      captureOk = reportCapture(*capture, given, &captureError);
    } else if (failed.empty() && !interrupted) {
      captureOk = false;
      captureError = "no capture appeared in C:\\WAcapture";
    }
  }
  written.reset();
  // Unloaded while the hang watch still looks: a library whose unload does
  // not return (a DllMain that waits for a thread of its own) ends the run
  // with a line, before anything is written. A thread the plug-in left that
  // runs on into its unmapped image must not end the process after a report
  // of success, nor go unsaid.
  const std::vector<std::string> ranOn = host.unloadWatched(kAfterUnloadMs);
  // What it left set would run in the unmapped image later (a player that
  // unloads the module crashes then, or at its exit): said, and taken back.
  for (const std::string& left : host.takeBackLeftovers())
    console::err("dsphost: note: after FreeLibrary, " + left + "; the host took it back");

  // The plot is drawn before the output is put in place: a run whose plot
  // cannot be made leaves neither.
  if (plot && failed.empty() && !interrupted && captureOk) {
    const std::string title = options.input.empty() ? "built-in signal" : baseName(sourceName);
    if (!plot->draw(baseName(options.plugin) + ", module " + std::to_string(module) + ", " + title, &error))
      failed = error;
  }
  if (output) {
    if (failed.empty() && !interrupted && captureOk) {
      const bool fromFile = !options.input.empty();
      if (!writer.finish(
              fromFile ? std::span<const audio::Chunk>(reader.chunksAfterData()) : std::span<const audio::Chunk>(),
              fromFile ? &reader : nullptr)) {
        failed = "cannot write " + outputName + ": " + writer.error();
        output->discard();
      } else if (const std::string why = encoder ? encoder->finish() : ""; !why.empty()) {
        failed = "cannot write " + options.output + ": " + why;
        output->discard();
      } else if (!output->commit(&error)) {
        failed = error;
      } else {
        // What a stream of WAV into ffmpeg leaves out is ffmpeg's to say.
        if (!encoder)
          for (const std::string& note : writer.notes()) console::err("dsphost: note: " + outputName + ": " + note);
        if (!output->standardOutput()) console::out("output: " + options.output + (writer.rf64() ? " (RF64)" : ""));
      }
    } else {
      output->discard();
    }
  }
  if (pictures) {
    const size_t taken = pictures->records().size();
    console::out("shots: " + plural(static_cast<int64_t>(taken), "picture", "pictures") + " in " + options.shotsDir +
                 " (" + pictures->pathOf("shots.json") + ")");
  }
  if (plot && failed.empty() && !interrupted && captureOk) {
    if (!plot->commit(&error))
      failed = error;
    else
      console::out("plot: " + options.plotFile);
  }
  interrupt::stopped();
  if (interrupted) {
    console::err("dsphost: interrupted by " + std::string(interrupt::signalName(interrupted)) + " after " +
                 plural(played.framesIn, "frame", "frames") +
                 (output && output->seekable() ? "; " + options.output + " was not written" : ""));
    return interrupt::exitStatus(interrupted);
  }
  if (!failed.empty()) return failure(failed);
  if (!captureOk) return failure(captureError);
  if (!ranOn.empty())
    return failure("after FreeLibrary, " + ranOn.front() +
                   (ranOn.size() > 1 ? " (" + std::to_string(ranOn.size() - 1) + " more likewise)" : ""));
  return 0;
}

}  // namespace host
