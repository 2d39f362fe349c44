/*
 * Turns the saved registry into plug-ins a host can open and run. The registry is loaded once per
 * process, and each offered plug-in points into that one copy. openSession builds a spec from an
 * offered plug-in and the registry's host paths, creates the instance and wraps it in a Session.
 * The host then connects buffers, activates, runs and deactivates through that Session.
 */
#include "bridge/linux/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace bridge {

const Catalog& catalog() {
  // Static and not to be copied: the pointers in plugins refer to this object's registry.
  static Catalog loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string error;
    if (!loadRegistry(registryFile(), &loaded.registry, &error)) {
      say(error + "; no plug-ins are offered");
      // Drops whatever was read before the failure. The empty result stays for the life of the
      // process, as call_once does not run again.
      loaded.registry = Registry{};
    }
    loaded.plugins = offered(loaded.registry);
  });
  return loaded;
}

void say(const std::string& line) {
  // One write, so that lines of several instances do not interleave.
  const std::string text = "dsphost bridge: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

InstanceSpec specFor(const Offered& plugin, uint32_t rate, int bits) {
  const Registry& registry = catalog().registry;
  InstanceSpec spec;
  spec.dllPath = plugin.dll->path;
  spec.sha256 = plugin.dll->sha256;
  spec.module = plugin.module->index;
  spec.channels = plugin.channels;
  spec.rate = rate;
  spec.bits = bits;
  spec.hostExe = registry.hostExe;
  spec.wineRun = registry.wineRun;
  spec.prefix = defaultPrefix(registry);
  const size_t slash = plugin.dll->path.find_last_of('/');
  spec.label = plugin.dll->path.substr(slash == std::string::npos ? 0 : slash + 1) + " module " +
               std::to_string(plugin.module->index) + " (" + layoutName(plugin.channels) + ")";
  return spec;
}

Session* openSession(const Offered& plugin, uint32_t rate, int bits) {
  std::string error;
  const InstanceSpec spec = specFor(plugin, rate, bits);
  auto instance = Instance::create(spec, &error);
  if (!instance) {
    say(error);  // it names the DLL and the module
    return nullptr;
  }
  // The caller owns the session and must delete it.
  auto* session = new Session;
  session->instance = std::move(instance);
  session->label = spec.label;
  session->rate = rate;
  session->channels = plugin.channels;
  return session;
}

void Session::connect(uint32_t port, void* data) {
  const auto n = static_cast<uint32_t>(channels);
  // With 2 channels, ports 0 and 1 are inputs, 2 and 3 outputs and 4 the latency; higher numbers
  // are ignored.
  if (port < n) {
    in[port] = static_cast<const float*>(data);
  } else if (port < 2 * n) {
    out[port - n] = static_cast<float*>(data);
  } else if (port == 2 * n) {
    latency = static_cast<float*>(data);
  }
}

void Session::activate() {
  if (active) return;  // Init once per activation, whatever the host does
  instance->activate();
  active = true;
}

void Session::run(uint32_t frames) {
  instance->run(in, out, frames);
  if (latency) *latency = static_cast<float>(instance->latency());
}

void Session::deactivate() {
  if (!active) return;
  active = false;
  // Asked before the instance is deactivated. 2205 frames held at a rate of 44100 are reported as
  // 50.0 ms.
  if (const uint32_t held = instance->latency()) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", held * 1000.0 / rate);
    say(label + ": the output is " + std::to_string(held) + " frames (" + ms +
        " ms) later than the input: the module holds them back (the latency port reports it)");
  }
  instance->deactivate();
}

}  // namespace bridge
