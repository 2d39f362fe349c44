// The LV2 face of the bridge: the plug-ins `dsphost bridge sync` described
// in the bundle's TTL, in the same order and with the same ports. The PCM
// width is 16 bits, or what the host's option urn:dsphost:bridge#bits (an
// atom Int) gives; DSPHOST_BRIDGE_BITS, where set, decides over both.
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/linux/catalog.h"

namespace bridge {
namespace {

constexpr const char* kBitsOption = "urn:dsphost:bridge#bits";

struct Descriptor {
  LV2_Descriptor d{};
  const Offered* plugin = nullptr;
};

// The width the host's options ask for, or 0 when they do not.
int bitsFromOptions(const LV2_Feature* const* features) {
  const LV2_URID_Map* map = nullptr;
  const LV2_Options_Option* options = nullptr;
  for (int i = 0; features && features[i]; ++i) {
    if (!std::strcmp(features[i]->URI, LV2_URID__map)) map = static_cast<const LV2_URID_Map*>(features[i]->data);
    if (!std::strcmp(features[i]->URI, LV2_OPTIONS__options))
      options = static_cast<const LV2_Options_Option*>(features[i]->data);
  }
  if (!map || !options) return 0;
  const LV2_URID key = map->map(map->handle, kBitsOption), integer = map->map(map->handle, LV2_ATOM__Int);
  for (const LV2_Options_Option* o = options; o->key; ++o) {
    if (o->key != key) continue;
    const int bits = o->type == integer && o->size == sizeof(int32_t) ? *static_cast<const int32_t*>(o->value) : 0;
    if (bits == 16 || bits == 24 || bits == 32) return bits;
    say(std::string(kBitsOption) + " is not 16, 24 or 32: 16 bits are played");
  }
  return 0;
}

LV2_Handle instantiate(const LV2_Descriptor* d, double rate, const char*, const LV2_Feature* const* features) {
  const int asked = bitsFromOptions(features);
  return openSession(*reinterpret_cast<const Descriptor*>(d)->plugin, static_cast<uint32_t>(rate + 0.5),
                     asked ? asked : 16);
}

// As for LADSPA: nothing to do on a null handle.
void connect(LV2_Handle h, uint32_t port, void* data) {
  if (h) static_cast<Session*>(h)->connect(port, data);
}
void activate(LV2_Handle h) {
  if (h) static_cast<Session*>(h)->activate();
}
void run(LV2_Handle h, uint32_t frames) {
  if (h) static_cast<Session*>(h)->run(frames);
}
void deactivate(LV2_Handle h) {
  if (h) static_cast<Session*>(h)->deactivate();
}
void cleanup(LV2_Handle h) {
  auto* session = static_cast<Session*>(h);
  if (session) session->deactivate();
  delete session;
}

const void* extensionData(const char*) { return nullptr; }

std::vector<std::unique_ptr<Descriptor>> build() {
  std::vector<std::unique_ptr<Descriptor>> all;
  for (const Offered& plugin : catalog().plugins) {
    auto x = std::make_unique<Descriptor>();
    x->plugin = &plugin;
    x->d.URI = plugin.lv2Uri.c_str();
    x->d.instantiate = instantiate;
    x->d.connect_port = connect;
    x->d.activate = activate;
    x->d.run = run;
    x->d.deactivate = deactivate;
    x->d.cleanup = cleanup;
    x->d.extension_data = extensionData;
    all.push_back(std::move(x));
  }
  return all;
}

}  // namespace
}  // namespace bridge

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  static const std::vector<std::unique_ptr<bridge::Descriptor>> all = bridge::build();
  return index < all.size() ? &all[index]->d : nullptr;
}
