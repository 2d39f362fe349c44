// What the bridge library offers a host, read from the registry once per
// process when the host first asks (never starting Wine), and what an
// instance of one of those plug-ins is made from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/linux/instance.h"
#include "bridge/linux/registry.h"

namespace bridge {

struct Catalog {
  Registry registry;
  std::vector<Offered> plugins;  // point into registry
};
const Catalog& catalog();

// One line on stderr, as "dsphost bridge: LINE" (the audio path's lines look alike).
void say(const std::string& line);

// `bits` is the width the host asked for (16 unless an LV2 option says
// otherwise); DSPHOST_BRIDGE_BITS, where set, decides over it at create.
InstanceSpec specFor(const Offered& plugin, uint32_t rate, int bits);

// An instance as both faces hold it: the Instance, the buffers the host
// connected, and what is said when it stops.
struct Session {
  std::unique_ptr<Instance> instance;
  std::string label;
  uint32_t rate = 44100;
  int channels = 2;
  const float* in[8] = {};
  float* out[8] = {};
  float* latency = nullptr;  // the latency port
  bool active = false;

  // Ports: the inputs, the outputs, then the latency (see ports()).
  void connect(uint32_t port, void* data);
  void activate();
  void run(uint32_t frames);
  // Quit; first, when the module held audio back, one line saying by how
  // much the output is later than the input (hosts that read the latency
  // port once, at the start, or never, cannot know the whole of it).
  void deactivate();
};

// A new session for a plug-in, or nullptr after one line saying why not.
Session* openSession(const Offered& plugin, uint32_t rate, int bits);

}  // namespace bridge
