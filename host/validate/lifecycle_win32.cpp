// Levels 2 and 5: a module's life once, and many times over.
#include <windows.h>

#include "host/validate/tests_win32.h"

namespace host::validate {

void lifecycleOnce(TestContext& ctx, TestResult& result) {
  if (!loadPlugin(ctx, result)) return;
  DspHost& host = ctx.host;
  host.takeMessageBoxes();
  host.takeWindows();
  json::Value seen = json::Value::array();
  std::string text;
  auto step = [&](const char* name, const Timed& call) {
    host.settle();
    const std::string sightings = takeSightings(host, name, seen);
    text += (text.empty() ? "" : "; ") + std::string(name) + " " + duration(call.microseconds);
    if (!sightings.empty()) text += " (" + sightings + ")";
  };

  const Timed init = callInit(ctx, host.mainWindow());
  result.figures["init_ms"] = init.microseconds / 1000;
  if (!init.ok) {
    failCall(result, kInit, init);
    host.settle();
    const std::string sightings = takeSightings(host, "Init", seen);
    if (!sightings.empty()) result.message += " (" + sightings + ")";
    result.figures["seen"] = seen;
    host.unload();
    return;
  }
  step("Init", init);
  if (ctx.usable(kConfig)) {
    const Timed config = callConfig(ctx);
    result.figures["config_ms"] = config.microseconds / 1000;
    if (!config.ok) {
      failCall(result, kConfig, config);
      host.settle();
      (void)host.quit(ctx.module);
      host.unload();
      return;
    }
    step("Config", config);
  } else {
    text += "; Config not called: it " + ctx.unusable(kConfig);
  }
  const Timed quit = callQuit(ctx);
  result.figures["quit_ms"] = quit.microseconds / 1000;
  if (!quit.ok) {
    failCall(result, kQuit, quit);
    host.unload();
    return;
  }
  step("Quit", quit);
  host.unload();
  result.figures["seen"] = seen;
  result.message = text;
}

}  // namespace host::validate
