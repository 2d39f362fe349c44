// One running module of a player DSP library, as a LADSPA or LV2 instance
// drives it: the Wine process that holds the library, the shared block it
// fills, and the queue that gives the host exactly the frames it asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bridge {

struct InstanceSpec {
  std::string dllPath;   // absolute Linux path
  std::string sha256;    // as registered: a changed file is refused at create
  int module = 0;
  int channels = 2;
  uint32_t rate = 44100;
  int bits = 16;         // the PCM width the module is handed: 16 by default, 24 or 32
  std::string hostExe;   // the Windows side
  std::string wineRun;   // scripts/wine-run
  std::string prefix;    // the Wine prefix
  std::string label;     // how lines on stderr name the instance: "dsp_x.dll module 0"
};

// The lines an instance says on stderr while it runs start with
// "dsphost bridge: LABEL: " (a fault, a Windows side that ended, a late
// block, a module that changes the length), each said once. create()'s
// reason starts with "LABEL: ". The Windows side's own lines (message boxes,
// windows it opens, what the plug-in prints) go to stderr too: a host's
// standard output may carry audio.

class Instance {
 public:
  // Starts the Wine process (one per instance) and loads the library;
  // nullptr and a one-line reason when it cannot. May block (a host calls
  // this outside its audio thread). DSPHOST_BRIDGE_BITS (16, 24, 32)
  // overrides spec.bits; DSPHOST_BRIDGE_TIMEOUT_MS is how long an offline
  // host's block waits for its answer (2000 by default).
  static std::unique_ptr<Instance> create(const InstanceSpec& spec, std::string* error);
  virtual ~Instance() = default;  // ends what create started

  virtual void activate() = 0;    // the module's Init
  virtual void deactivate() = 0;  // the module's Quit

  // One host block: per-channel float buffers (inputs and outputs may be the
  // same buffers, as LADSPA and LV2 allow), any frame count. Never allocates,
  // takes no lock and makes no system call but the futex; never holds the
  // host's thread beyond its bound: a late or failed answer passes the input
  // through. Real-time safe.
  virtual void run(const float* const* in, float* const* out, uint32_t frames) = 0;

  // The frames the module currently holds back (the output's delay).
  virtual uint32_t latency() const = 0;
};

}  // namespace bridge
