// The least LV2 host that passes options: it loads dsphost_bridge.so, finds
// a plug-in by URI, instantiates it with urid:map and, when asked, the
// option urn:dsphost:bridge#bits, and runs a second of a stereo ramp through
// it in blocks of 4096 frames. It prints how many output samples lie off
// the 16-bit grid (k / 32768): none when the module was handed 16-bit words.
//
//   lv2_options_host LIBRARY URI [BITS]
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Uris;

LV2_URID map(LV2_URID_Map_Handle, const char* uri) {
  for (size_t i = 0; i < Uris.size(); ++i)
    if (Uris[i] == uri) return static_cast<LV2_URID>(i + 1);
  Uris.push_back(uri);
  return static_cast<LV2_URID>(Uris.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lv2_options_host LIBRARY URI [BITS]\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto* descriptorOf = library ? reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor")) : nullptr;
  if (!descriptorOf) {
    std::fprintf(stderr, "lv2_options_host: cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  const LV2_Descriptor* d = nullptr;
  for (uint32_t i = 0; (d = descriptorOf(i)); ++i)
    if (!std::strcmp(d->URI, argv[2])) break;
  if (!d) {
    std::fprintf(stderr, "lv2_options_host: no plug-in %s\n", argv[2]);
    return 1;
  }

  LV2_URID_Map mapper{nullptr, map};
  const int32_t bits = argc > 3 ? std::atoi(argv[3]) : 0;
  const LV2_Options_Option options[] = {
      {LV2_OPTIONS_INSTANCE, 0, map(nullptr, "urn:dsphost:bridge#bits"), sizeof bits, map(nullptr, LV2_ATOM__Int),
       &bits},
      {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
  };
  const LV2_Feature mapFeature{LV2_URID__map, &mapper};
  const LV2_Feature optionsFeature{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)};
  const LV2_Feature* features[] = {&mapFeature, argc > 3 ? &optionsFeature : nullptr, nullptr};

  LV2_Handle plugin = d->instantiate(d, 44100, "", features);
  if (!plugin) {
    std::fprintf(stderr, "lv2_options_host: cannot instantiate %s\n", argv[2]);
    return 1;
  }
  constexpr uint32_t kBlock = 4096;
  std::vector<float> in[2], out[2];
  float latency = 0;
  for (int c = 0; c < 2; ++c) {
    in[c].resize(kBlock);
    out[c].resize(kBlock);
    d->connect_port(plugin, static_cast<uint32_t>(c), in[c].data());
    d->connect_port(plugin, static_cast<uint32_t>(2 + c), out[c].data());
  }
  d->connect_port(plugin, 4, &latency);
  d->activate(plugin);
  long offGrid = 0;
  for (uint32_t done = 0; done < 44100; done += kBlock) {
    for (uint32_t i = 0; i < kBlock; ++i) {
      // Words from -32768 up, every one on the 16-bit grid.
      const int word = static_cast<int>((done + i) % 65536) - 32768;
      in[0][i] = static_cast<float>(word) / 32768.0f;
      in[1][i] = static_cast<float>(-1 - word) / 32768.0f;
    }
    d->run(plugin, kBlock);
    for (const auto& channel : out)
      for (const float x : channel)
        if (std::nearbyint(x * 32768.0f) != x * 32768.0f) ++offGrid;
  }
  d->deactivate(plugin);
  d->cleanup(plugin);
  std::printf("off the 16-bit grid: %ld\n", offGrid);
  return 0;
}
