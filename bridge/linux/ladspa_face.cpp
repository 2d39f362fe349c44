// The LADSPA face of the bridge: a descriptor for every registered module
// in each channel layout, built from the registry alone.
#include <ladspa.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/linux/catalog.h"
#include "bridge/linux/install.h"

namespace bridge {
namespace {

struct Descriptor {
  LADSPA_Descriptor d{};
  const Offered* plugin = nullptr;
  std::vector<LADSPA_PortDescriptor> kinds;
  std::vector<std::string> names;
  std::vector<const char*> namePointers;
  std::vector<LADSPA_PortRangeHint> hints;
  std::string label, name, maker;
};

LADSPA_Handle instantiate(const LADSPA_Descriptor* d, unsigned long rate) {
  return openSession(*reinterpret_cast<const Descriptor*>(d)->plugin, static_cast<uint32_t>(rate), 16);
}

// Hosts call these on the handle instantiate gave, and some (ffmpeg) on a
// null one after instantiate failed: that is nothing to do.
void connect(LADSPA_Handle h, unsigned long port, LADSPA_Data* data) {
  if (h) static_cast<Session*>(h)->connect(static_cast<uint32_t>(port), data);
}
void activate(LADSPA_Handle h) {
  if (h) static_cast<Session*>(h)->activate();
}
void run(LADSPA_Handle h, unsigned long frames) {
  if (h) static_cast<Session*>(h)->run(static_cast<uint32_t>(frames));
}
void deactivate(LADSPA_Handle h) {
  if (h) static_cast<Session*>(h)->deactivate();
}
void cleanup(LADSPA_Handle h) {
  auto* session = static_cast<Session*>(h);
  if (session) session->deactivate();  // a host that never deactivates
  delete session;
}

std::vector<std::unique_ptr<Descriptor>> build() {
  std::vector<std::unique_ptr<Descriptor>> all;
  for (const Offered& plugin : catalog().plugins) {
    auto x = std::make_unique<Descriptor>();
    x->plugin = &plugin;
    x->label = plugin.ladspaLabel;
    x->name = plugin.name;
    x->maker = plugin.dll->path.substr(plugin.dll->path.find_last_of('/') + 1) + " through dsphost bridge";
    for (const PortInfo& port : ports(plugin.channels)) {
      x->kinds.push_back((port.audio ? LADSPA_PORT_AUDIO : LADSPA_PORT_CONTROL) |
                         (port.input ? LADSPA_PORT_INPUT : LADSPA_PORT_OUTPUT));
      x->names.push_back(port.name);
      // sox asks an argument for every control port without a default,
      // outputs too: the latency port has 0.
      x->hints.push_back(
          {port.audio ? 0 : LADSPA_HINT_INTEGER | LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_DEFAULT_0, 0, 0});
    }
    for (const std::string& n : x->names) x->namePointers.push_back(n.c_str());
    LADSPA_Descriptor& d = x->d;
    d.UniqueID = plugin.ladspaId;
    d.Label = x->label.c_str();
    d.Properties = 0;  // not hard real-time: the module runs in another process
    d.Name = x->name.c_str();
    d.Maker = x->maker.c_str();
    d.Copyright = "None";
    d.PortCount = x->kinds.size();
    d.PortDescriptors = x->kinds.data();
    d.PortNames = x->namePointers.data();
    d.PortRangeHints = x->hints.data();
    d.instantiate = instantiate;
    d.connect_port = connect;
    d.activate = activate;
    d.run = run;
    d.deactivate = deactivate;
    d.cleanup = cleanup;
    all.push_back(std::move(x));
  }
  return all;
}

}  // namespace
}  // namespace bridge

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
  static const std::vector<std::unique_ptr<bridge::Descriptor>> all = bridge::build();
  return index < all.size() ? &all[index]->d : nullptr;
}
