#include <io.h>
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/run/capture_report.h"
#include "host/plugin/dsp_host_win32.h"
#include "host/run/level_monitor_win32.h"
#include "host/run/run.h"
#include "host/audio/signal.h"
#include "host/audio/wav_file.h"
#include "shell/validation.h"

namespace host {
namespace {

int failure(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "dsphost: %s\n", message.c_str());
  return 1;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void printHeader(const std::string& plugin, const DspHeader& header) {
  std::printf("%s: header version 0x%X, \"%s\"\n", baseName(plugin).c_str(), static_cast<unsigned>(header.version),
              header.description ? header.description : "");
}

double seconds(LONGLONG ticks) {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return static_cast<double>(ticks) / static_cast<double>(frequency);
}

LONGLONG now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

void waitUntil(LONGLONG start, double due) {
  while (seconds(now() - start) < due) Sleep(1);
}

// Bytes around each block that a module must leave alone.
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardByte = 0xA5;

struct PlayResult {
  double wallSeconds = 0;
  int64_t frames = 0;
  int64_t blocks = 0;
  double modifySeconds = 0;
  double worstSeconds = 0;
  std::string error;
};

// Plays the whole signal through the module on the audio thread, block by
// block, as fast as it takes them or at the signal's own pace.
PlayResult play(DspHost& host, const RunOptions& options, wav::Audio& audio) {
  PlayResult result;
  const int32_t align = audio.format.blockAlign();
  const int64_t total = audio.frames();
  const bool progress = _isatty(_fileno(stderr)) != 0;
  std::vector<uint8_t> scratch(static_cast<size_t>(options.blockFrames) * static_cast<size_t>(align) + 2 * kGuardBytes);
  uint8_t* block = scratch.data() + kGuardBytes;

  host.onAudioThread([&] {
    const LONGLONG start = now();
    LONGLONG lastProgress = start;
    for (int64_t done = 0; done < total;) {
      const int32_t frames = static_cast<int32_t>(std::min<int64_t>(options.blockFrames, total - done));
      const size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(align);
      if (options.realtime) waitUntil(start, static_cast<double>(done) / audio.format.rate);
      std::memset(scratch.data(), kGuardByte, scratch.size());
      std::memcpy(block, audio.data.data() + done * align, bytes);
      DspModule* m = host.modules()[static_cast<size_t>(options.module)];
      const LONGLONG before = now();
      const int32_t returned =
          m->modifySamples(m, block, frames, audio.format.bits, audio.format.channels, audio.format.rate);
      const double spent = seconds(now() - before);
      result.modifySeconds += spent;
      result.worstSeconds = std::max(result.worstSeconds, spent);
      if (returned != frames) {
        result.error = "module " + std::to_string(options.module) + ": ModifySamples returned " +
                       std::to_string(returned) + " for a block of " + std::to_string(frames) + " frames";
        return;
      }
      for (size_t i = 0; i < kGuardBytes; ++i) {
        if (scratch[i] != kGuardByte || block[bytes + i] != kGuardByte) {
          result.error = "module " + std::to_string(options.module) + ": ModifySamples wrote outside its block";
          return;
        }
      }
      std::memcpy(audio.data.data() + done * align, block, bytes);
      done += frames;
      result.frames = done;
      ++result.blocks;
      if (progress && seconds(now() - lastProgress) > 0.5) {
        lastProgress = now();
        std::fprintf(stderr, "\r%3d%% played", static_cast<int>(100 * done / total));
      }
    }
    // The last block plays for its own length too.
    if (options.realtime) waitUntil(start, static_cast<double>(total) / audio.format.rate);
    result.wallSeconds = seconds(now() - start);
    if (progress && result.wallSeconds > 0.5) std::fprintf(stderr, "\r             \r");
  });
  return result;
}

}  // namespace

int listCommand(const std::string& plugin) {
  DspHost host;
  std::string error;
  if (!host.load(plugin, &error)) return failure(error);
  printHeader(plugin, *host.header());
  for (size_t i = 0; i < host.modules().size(); ++i) {
    const char* description = host.modules()[i]->description;
    std::printf("module %zu: %s\n", i, description ? description : "");
  }
  if (host.header()->validate) {
    const int32_t answer = host.header()->validate(1);
    std::printf("validation hook: SF(1) = %" PRId32 " (%s)\n", answer,
                answer == shell::validationAnswer(1) ? "as expected" : "unexpected");
  }
  return 0;
}

int runCommand(const RunOptions& options) {
  if (options.blockFrames <= 0) return failure("block size must be at least 1 frame");
  wav::Audio audio;
  std::string source;
  std::string error;
  if (options.input.empty()) {
    audio = builtInSignal();
    source = "built-in 1 kHz sine at -6 dBFS";
  } else {
    if (!wav::readFile(windowsPath(options.input), &audio, &error)) return failure(error);
    source = options.input;
  }

  std::vector<StateStep> script;
  if (!options.states.empty()) {
    auto parsed = parseStateScript(options.states, &error);
    if (!parsed) return failure(error);
    script = std::move(*parsed);
  }

  HostOptions hostOptions;
  hostOptions.interactive = options.interactive;
  DspHost host(hostOptions);
  if (!host.load(options.plugin, &error)) return failure(error);
  const int count = static_cast<int>(host.modules().size());
  if (options.module < 0 || options.module >= count) {
    return failure("module " + std::to_string(options.module) + " is out of range: " + baseName(options.plugin) +
                   " has modules 0 to " + std::to_string(count - 1));
  }
  printHeader(options.plugin, *host.header());
  std::printf("module %d: %s\n", options.module, host.modules()[static_cast<size_t>(options.module)]->description);
  std::printf("input: %s, %" PRId32 " ch, %" PRId32 " Hz, %" PRId32 " bits, %" PRId64 " frames\n", source.c_str(),
              audio.format.channels, audio.format.rate, audio.format.bits, audio.frames());
  std::fflush(stdout);

  const Levels in = measureLevels(audio.format, audio.data.data(), audio.data.size());
  // This library's grabber records what it is given into C:\WAcapture; the
  // run says where and checks it against a copy of the input.
  const DspModule* chosen = host.modules()[static_cast<size_t>(options.module)];
  const bool grabber = chosen->description && std::strcmp(chosen->description, kGrabberDescription) == 0;
  const wav::Audio given = grabber ? audio : wav::Audio{};
  const CaptureWatch captures;
  // Prints what a level window shows, from before Init opens it.
  LevelMonitor monitor(host, std::move(script));
  if (!host.init(options.module, &error)) return failure(error);
  if (options.config) host.config(options.module);
  const PlayResult played = play(host, options, audio);
  monitor.finish();
  host.quit(options.module);
  if (!played.error.empty()) return failure(played.error);
  const Levels out = measureLevels(audio.format, audio.data.data(), audio.data.size());

  if (!options.output.empty() && !wav::writeFile(windowsPath(options.output), audio, &error)) return failure(error);

  std::printf("played: %" PRId64 " frames in %" PRId64 " blocks of up to %" PRId32 " frames in %.2f s\n",
              played.frames, played.blocks, options.blockFrames, played.wallSeconds);
  std::printf("level in:  peak %s dBFS, RMS %s dBFS\n", formatDb(in.peakDbfs).c_str(), formatDb(in.rmsDbfs).c_str());
  std::printf("level out: peak %s dBFS, RMS %s dBFS\n", formatDb(out.peakDbfs).c_str(), formatDb(out.rmsDbfs).c_str());
  std::printf("change: RMS %s dB\n", formatDb(out.rmsDbfs - in.rmsDbfs).c_str());
  const double perBlock = played.blocks > 0 ? played.modifySeconds / static_cast<double>(played.blocks) : 0;
  std::printf("ModifySamples: %.3f ms in all, %.2f us per block on average, %.2f us at most\n",
              played.modifySeconds * 1e3, perBlock * 1e6, played.worstSeconds * 1e6);
  if (!options.output.empty()) std::printf("output: %s\n", options.output.c_str());
  if (grabber && !captures.report(given, &error)) return failure(error);
  return 0;
}

}  // namespace host
