// Where Linux audio programs look for plug-ins, and what the bridge puts
// there: one LV2 bundle for every registered module (~/.lv2, the first
// place of LV2's default search path) and the bridge library in a folder
// for LADSPA_PATH (~/.ladspa, where Audacity also looks).
#pragma once

#include <string>
#include <vector>

#include "bridge/linux/registry.h"

namespace bridge {

constexpr const char* kLibraryName = "dsphost_bridge.so";
constexpr const char* kBundleName = "dsphost-bridge.lv2";

std::string lv2UserDir();     // $HOME/.lv2
std::string ladspaUserDir();  // $HOME/.ladspa

// The ports of a plug-in in a channel layout, LADSPA's and LV2's alike:
// the inputs, the outputs, then the latency (a control output).
struct PortInfo {
  bool audio = true;
  bool input = true;
  std::string symbol;  // "in_l", "out", "latency"
  std::string name;    // "Input L"
};
std::vector<PortInfo> ports(int channels);

// The bundle's two files.
std::string manifestTtl(const std::vector<Offered>& plugins);
std::string pluginsTtl(const std::vector<Offered>& plugins);

// Writes the LV2 bundle (or removes it when nothing is registered) and
// links the bridge library into the LADSPA folder, each replacing the old
// one only when the new one is complete. False with a one-line reason.
bool install(const Registry& registry, const std::string& library, std::string* error);

// The line a user adds to their shell's start-up file so that LADSPA hosts
// find the folder; empty when LADSPA_PATH already names it.
std::string ladspaPathLine();
// A note when LV2_PATH is set without ~/.lv2 (hosts then do not look
// there); empty otherwise.
std::string lv2PathNote();

}  // namespace bridge
