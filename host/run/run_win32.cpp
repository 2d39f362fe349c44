#include <windows.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/audio/signal.h"
#include "host/audio/wav_file.h"
#include "host/os/console_win32.h"
#include "host/os/files_win32.h"
#include "host/os/interrupt_win32.h"
#include "host/os/text_win32.h"
#include "host/plugin/block_room_win32.h"
#include "host/plugin/child_win32.h"
#include "host/plugin/dsp_host_win32.h"
#include "host/plugin/header_rule_win32.h"
#include "host/plugin/import_hooks_win32.h"
#include "host/run/block_pump_win32.h"
#include "host/run/capture_report.h"
#include "host/run/level_monitor_win32.h"
#include "host/run/run.h"

namespace host {
namespace {

constexpr DWORD kHookProbeMilliseconds = 10000;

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
      while (WaitForSingleObject(stop_, std::min<DWORD>(200, milliseconds)) == WAIT_TIMEOUT) {
        if (const auto what = host_.callRunningFor(milliseconds)) {
          removeAbnormalExitFiles();
          console::err("dsphost: " + *what + " has not returned after " + std::to_string(milliseconds) +
                       " ms; the run is ended");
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
  console::out(baseName(plugin) + ": header version " + version + ", \"" +
               (header.description ? header.description : "") + "\"");
}

// ---- sources and sinks (whole-file forms) ------------------------------

class BufferReader : public FrameReader {
 public:
  explicit BufferReader(const wav::Audio& audio) : audio_(audio) {}
  int64_t read(uint8_t* into, int64_t maxFrames, std::string*) override {
    const int64_t align = audio_.format.blockAlign();
    const int64_t frames = std::min<int64_t>(maxFrames, audio_.frames() - next_);
    if (frames <= 0) return 0;
    std::memcpy(into, audio_.data.data() + next_ * align, static_cast<size_t>(frames * align));
    next_ += frames;
    return frames;
  }

 private:
  const wav::Audio& audio_;
  int64_t next_ = 0;
};

class BufferWriter : public FrameWriter {
 public:
  explicit BufferWriter(wav::Audio& audio) : audio_(audio) {}
  bool write(const uint8_t* frames, int64_t count, std::string*) override {
    audio_.data.insert(audio_.data.end(), frames, frames + count * audio_.format.blockAlign());
    return true;
  }

 private:
  wav::Audio& audio_;
};

// ---- the summary -----------------------------------------------------------

std::string levelLine(const Levels& levels) {
  if (levels.samples == 0) return "no samples";
  return "peak " + formatDb(levels.peakDbfs) + " dBFS, RMS " + formatDb(levels.rmsDbfs) + " dBFS";
}

void printSummary(const RunOptions& options, const wav::Format& format, const PumpResult& played, int64_t blockFrames,
                  const Levels& in, const Levels& out) {
  const double rate = format.rate;
  if (played.framesIn == 0) {
    console::out("played: nothing (no frames)");
  } else {
    console::out("played: " + plural(played.framesIn, "frame", "frames") + " (" +
                 fixed(static_cast<double>(played.framesIn) / rate, 2) + " s) in " +
                 plural(played.blocks, "block", "blocks") + " of up to " + plural(blockFrames, "frame", "frames"));
    const int64_t held = played.framesIn - played.framesOut;
    std::string returned = "returned: " + plural(played.framesOut, "frame", "frames") + " (" +
                           fixed(static_cast<double>(played.framesOut) / rate, 2) + " s), ";
    if (held == 0) {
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
  if (in.samples > 0 && out.samples > 0) {
    if (std::isinf(in.rmsDbfs) && std::isinf(out.rmsDbfs)) {
      console::out("change: none (silence in, silence out)");
    } else {
      console::out("change: RMS " + formatDb(out.rmsDbfs - in.rmsDbfs) + " dB");
    }
  }
  if (played.blocks > 0) {
    const double perBlock = played.modifySeconds / static_cast<double>(played.blocks);
    console::out("ModifySamples: " + fixed(played.modifySeconds * 1e3, 3) + " ms in all, " + fixed(perBlock * 1e6, 2) +
                 " us per block on average, " + fixed(played.worstSeconds * 1e6, 2) + " us at most");
  }
  (void)options;
}

}  // namespace

int listCommand(const std::string& plugin) {
  DspHost host;
  std::string error;
  if (!host.load(plugin, &error)) return failure(error);
  const DspHeader& header = *host.header();
  printHeader(plugin, header);
  for (size_t i = 0; i < host.modules().size(); ++i) {
    const char* description = host.modules()[i]->description;
    console::out("module " + std::to_string(i) + ": " + (description ? description : ""));
  }
  const HookProbe probe = probeHook(plugin, host.library(), header, kHookProbeMilliseconds);
  switch (probe.kind) {
    case HookProbe::Kind::kNone:
      console::out("validation hook: none (the word after the module lookup is not code of the library)");
      break;
    case HookProbe::Kind::kHang: console::out("validation hook: does not return (" + probe.detail + ")"); break;
    case HookProbe::Kind::kFault:
      console::out("validation hook: none (calling the word after the module lookup faulted: " + probe.detail + ")");
      break;
    case HookProbe::Kind::kAnswer:
      console::out("validation hook: SF(1) = " + std::to_string(probe.answer) + " (" +
                   (probe.expected() ? "as expected" : "unexpected") + ")");
      break;
    case HookProbe::Kind::kError: console::out("validation hook: could not be called (" + probe.detail + ")"); break;
  }
  return 0;
}

int runCommand(const RunOptions& options) {
  std::string error;
  // The input, fully known before anything else is touched.
  wav::Audio audio;
  std::string source;
  std::wstring inputPath;
  if (options.input.empty()) {
    audio = builtInSignal();
    source = "built-in 1 kHz sine at -6 dBFS";
  } else {
    InputFile file;
    if (!file.open(options.input, &error)) return failure(error);
    inputPath = file.path();
    std::vector<uint8_t> bytes(file.size());
    if (file.read(bytes.data(), static_cast<int64_t>(bytes.size()), &error) < 0) {
      return failure("cannot read " + options.input + ": " + error);
    }
    if (!wav::parse(bytes, &audio, &error)) return failure(options.input + ": " + error);
    source = options.input;
  }
  const wav::Format format = audio.format;
  const int64_t total = audio.frames();

  // No file is lost: the output is never the input, whatever the spelling,
  // and it is written beside the target, to replace it only at the end.
  std::unique_ptr<OutputFile> output;
  if (!options.output.empty()) {
    const std::wstring target = systemPath(options.output);
    if (!inputPath.empty()) {
      const auto in = identity(inputPath), out = identity(target);
      if (in && out && *in == *out)
        return failure("cannot write " + options.output + ": it is the input file " + options.input);
    }
    output = std::make_unique<OutputFile>();
    if (!output->create(options.output, &error)) return failure(error);
  }

  // A block larger than the input is the input.
  const int64_t blockFrames = std::max<int64_t>(1, std::min<int64_t>(options.blockFrames, total));
  const uint64_t blockBytes = static_cast<uint64_t>(blockFrames) * static_cast<uint64_t>(format.blockAlign());
  if (blockBytes > static_cast<uint64_t>(INT32_MAX)) {
    return failure("cannot hold a block of " + std::to_string(blockFrames) + " frames: it would be " +
                   std::to_string(blockBytes) + " bytes, and a block must stay below 2 GiB");
  }
  BlockRoom room;
  if (!room.allocate(roomBytes(format, blockFrames), &error)) {
    return failure("cannot hold a block of " + std::to_string(blockFrames) + " frames (room for " +
                   std::to_string(roomBytes(format, blockFrames)) + " bytes): " + error);
  }

  HostOptions hostOptions;
  hostOptions.interactive = options.interactive;
  DspHost host(hostOptions);
  if (!host.load(options.plugin, &error)) return failure(error);
  const int64_t count = static_cast<int64_t>(host.modules().size());
  if (options.module < 0 || options.module >= count) {
    return failure("module " + options.moduleText + " is out of range: " + baseName(options.plugin) +
                   (count == 0 ? " has no modules" : " has modules 0 to " + std::to_string(count - 1)));
  }
  const int module = static_cast<int>(options.module);
  DspModule* chosen = host.modules()[static_cast<size_t>(module)];
  if (!chosen->modifySamples)
    return failure("module " + std::to_string(module) + ": ModifySamples is missing (a null pointer)");
  printHeader(options.plugin, *host.header());
  console::out("module " + std::to_string(module) + ": " + (chosen->description ? chosen->description : ""));
  console::out("input: " + source + ", " + plural(format.channels, "channel", "channels") + ", " +
               std::to_string(format.rate) + " Hz, " + std::to_string(format.bits) + " bits, " +
               plural(total, "frame", "frames") + " (" + fixed(static_cast<double>(total) / format.rate, 2) + " s)");

  // This library's grabber records what it is given into C:\WAcapture; the
  // run finds the file it made and checks it against what was played.
  const bool grabber = chosen->description && std::strcmp(chosen->description, kGrabberDescription) == 0;
  auto written = std::make_unique<FileWriteWatch>(host.library());
  PlayedAudio given{format, 0, kHashStart};
  Levels inLevels, outLevels;
  wav::Audio result;
  result.format = format;

  std::optional<HangWatch> hangs;
  if (!options.interactive) hangs.emplace(host, options.timeoutMs);
  LevelMonitor monitor(host, options.states);
  bool initialised = host.init(module, &error);
  std::string failed = initialised ? "" : error;
  if (initialised && options.config && !host.config(module, &error)) failed = error;
  PumpResult played;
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
    settings.given = [&](const uint8_t* bytes, int64_t frames) {
      const size_t n = static_cast<size_t>(frames * format.blockAlign());
      if (grabber) {
        given.hash = hashBytes(given.hash, bytes, n);
        given.bytes += n;
      }
    };
    BufferReader reader(audio);
    BufferWriter writer(result);
    played = pump(host, settings, room, reader, &writer);
    if (!played.error.empty()) failed = played.error;
  }
  monitor.start();  // a run that never played still ends its script
  monitor.finish();
  if (initialised) {
    host.settle();
    if (!host.quit(module, &error) && failed.empty()) failed = error;
  }
  const int interrupted = interrupt::requested();

  inLevels = measureLevels(format, audio.data.data(), static_cast<size_t>(played.framesIn * format.blockAlign()));
  outLevels = measureLevels(format, result.data.data(), result.data.size());
  if (pumped && (played.blocks > 0 || played.error.empty()))
    printSummary(options, format, played, blockFrames, inLevels, outLevels);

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

  if (output) {
    if (failed.empty() && !interrupted && captureOk) {
      const std::vector<uint8_t> bytes = wav::encode(result);
      if (!output->write(bytes.data(), static_cast<int64_t>(bytes.size()), &error) || !output->commit(&error))
        failed = error;
      else
        console::out("output: " + options.output);
    } else {
      output->discard();
    }
  }
  interrupt::stopped();
  if (interrupted) {
    console::err("dsphost: interrupted by " + std::string(interrupt::signalName(interrupted)) + " after " +
                 plural(played.framesIn, "frame", "frames") +
                 (output ? "; " + options.output + " was not written" : ""));
    return interrupt::exitStatus(interrupted);
  }
  if (!failed.empty()) return failure(failed);
  if (!captureOk) return failure(captureError);
  return 0;
}

}  // namespace host
