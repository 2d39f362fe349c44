// dsphost: loads a player DSP library and drives it as the player would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/run/run.h"

namespace {

constexpr char kUsage[] =
    "usage: dsphost list PLUGIN.dll\n"
    "       dsphost run PLUGIN.dll --module N [--in IN.wav] [--out OUT.wav] [--block FRAMES]\n"
    "                              [--config] [--realtime] [--interactive] [--states SCRIPT]\n"
    "  SCRIPT: playback states and how long each lasts, e.g. playing:2s,paused:1s,stopped:0.5s,playing:2s\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "dsphost: %s (run dsphost --help for usage)\n", problem.c_str());
  return 2;
}

bool parseInt(const char* text, int* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3) return usage(argc < 2 ? "no command given" : "no plugin given");
  const std::string command = argv[1];
  if (command == "list") {
    if (argc != 3) return usage("list takes exactly one plugin");
    return host::listCommand(argv[2]);
  }
  if (command != "run") return usage("unknown command " + command);

  host::RunOptions options;
  options.plugin = argv[2];
  bool haveModule = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--module" || arg == "--block") {
      const char* text = value();
      int number = 0;
      if (!text || !parseInt(text, &number)) return usage(arg + " needs a whole number");
      if (arg == "--module") {
        options.module = number;
        haveModule = true;
      } else {
        options.blockFrames = number;
      }
    } else if (arg == "--in" || arg == "--out") {
      const char* text = value();
      if (!text) return usage(arg + " needs a file name");
      (arg == "--in" ? options.input : options.output) = text;
    } else if (arg == "--states") {
      const char* text = value();
      if (!text) return usage("--states needs a script such as playing:2s,paused:1s");
      options.states = text;
    } else if (arg == "--config") {
      options.config = true;
    } else if (arg == "--realtime") {
      options.realtime = true;
    } else if (arg == "--interactive") {
      options.interactive = true;
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (!haveModule) return usage("run needs --module N");
  return host::runCommand(options);
}
