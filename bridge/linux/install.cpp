/*
 * Writes the places where LV2 and LADSPA hosts look from what the registry offers. The Turtle
 * texts are generated from the offered plug-ins and the shared port list, written into a new
 * bundle beside the old one, and swapped in by renaming. The LADSPA side is a single link to the
 * library. Two further functions examine the environment and return the text a person needs when a
 * search path does not name these folders.
 */
#include "bridge/linux/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridge/linux/files.h"

namespace bridge {
namespace {

// A Turtle string literal.
std::string literal(const std::string& text) {
  // Quotes, backslashes and line breaks are escaped because a DLL's path or a module's name may
  // hold them, and a raw one would end the string early or break the syntax.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Whether a colon-separated search path names `dir` (trailing slashes aside).
bool pathNames(const char* variable, const std::string& dir) {
  const char* value = std::getenv(variable);
  if (!value) return false;
  const std::string path = value;
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    // Each item loses its trailing slashes before the comparison, so "/x:/home/u/.ladspa/" names
    // /home/u/.ladspa. A lone "/" is kept.
    std::string item = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    while (item.size() > 1 && item.back() == '/') item.pop_back();
    if (item == dir) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// The text as one word for a POSIX shell.
std::string shellWord(const std::string& text) {
  // Text made only of harmless characters stays bare. Other text, the empty string included, is
  // put in single quotes, and a quote inside closes, escapes and reopens them: it's becomes
  // 'it'\''s'.
  if (!text.empty() &&
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,@%") ==
          std::string::npos)
    return text;
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A symbolic link at `link` to `target`, made beside it and renamed over
// it. What is there already is replaced only when it is a link.
bool placeLink(const std::string& link, const std::string& target, std::string* error) {
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone still counts as a link and can
  // be replaced.
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = "cannot link " + link + ": a file of that name is there and is not a link; it was left alone";
    return false;
  }
  const std::string temporary = dirName(link) + "/." + baseName(link) + "." + std::to_string(getpid());
  // symlink fails when the name exists, so a leftover from an earlier process with the same number
  // is cleared first.
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0) {
    *error = "cannot link " + link + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string lv2UserDir() { return homeDir() + "/.lv2"; }
std::string ladspaUserDir() { return homeDir() + "/.ladspa"; }

// The position in this list is the port's index in plugins.ttl, and Session::connect assumes the
// same order. For 2 channels it is in_l 0, in_r 1, out_l 2, out_r 3, latency 4; for 3 or more the
// symbols are numbered from 1, as in in_1.
std::vector<PortInfo> ports(int channels) {
  static const char* const kStereo[] = {"l", "r"};
  static const char* const kStereoNames[] = {"L", "R"};
  std::vector<PortInfo> all;
  for (const bool input : {true, false}) {
    for (int c = 0; c < channels; ++c) {
      PortInfo p;
      p.input = input;
      const std::string stem = input ? "in" : "out", name = input ? "Input" : "Output";
      if (channels == 1) {
        p.symbol = stem;
        p.name = name;
      } else if (channels == 2) {
        p.symbol = stem + "_" + kStereo[c];
        p.name = name + " " + kStereoNames[c];
      } else {
        p.symbol = stem + "_" + std::to_string(c + 1);
        p.name = name + " " + std::to_string(c + 1);
      }
      all.push_back(p);
    }
  }
  all.push_back({false, false, "latency", "latency"});
  return all;
}

std::string manifestTtl(const std::vector<Offered>& plugins) {
  std::string text =
      "# Written by dsphost bridge sync: the player DSP modules registered with dsphost bridge add.\n"
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  for (const Offered& o : plugins) {
    text += "\n<" + o.lv2Uri + ">\n    a lv2:Plugin ;\n    lv2:binary <" + kLibraryName +
            "> ;\n    rdfs:seeAlso <plugins.ttl> .\n";
  }
  return text;
}

std::string pluginsTtl(const std::vector<Offered>& plugins) {
  std::string text =
      "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  for (const Offered& o : plugins) {
    text += "\n<" + o.lv2Uri + ">\n    a lv2:Plugin, lv2:UtilityPlugin ;\n    doap:name " + literal(o.name) +
            " ;\n    rdfs:comment " +
            literal("module " + std::to_string(o.module->index) + " of " + o.dll->path + ", run under Wine") +
            " ;\n    opts:supportedOption <urn:dsphost:bridge#bits> ;\n";
    const std::vector<PortInfo> all = ports(o.channels);
    for (size_t i = 0; i < all.size(); ++i) {
      const PortInfo& p = all[i];
      // The first port opens the lv2:port list and later ones continue it after a comma; the
      // closing dot comes after the last.
      text += std::string(i ? " , [\n" : "    lv2:port [\n") +
              "        a lv2:" + (p.audio ? "AudioPort" : "ControlPort") +
              ", lv2:" + (p.input ? "InputPort" : "OutputPort") + " ;\n        lv2:index " + std::to_string(i) +
              " ;\n        lv2:symbol " + literal(p.symbol) + " ;\n        lv2:name " + literal(p.name) + " ;\n";
      if (!p.audio) {
        text +=
            "        lv2:designation lv2:latency ;\n        lv2:portProperty lv2:reportsLatency, lv2:integer ;\n"
            "        lv2:minimum 0 ;\n        lv2:maximum 1048576 ;\n";
      }
      text += "    ]";
    }
    text += " .\n";
  }
  return text;
}

bool install(const Registry& registry, const std::string& library, std::string* error) {
  const std::vector<Offered> plugins = offered(registry);
  const std::string lv2 = lv2UserDir(), bundle = lv2 + "/" + kBundleName;
  if (!makeDirectories(lv2, error)) return false;
  // The new bundle is made whole beside the old one, then takes its place.
  const std::string fresh = lv2 + "/." + kBundleName + ".new." + std::to_string(getpid());
  const std::string old = lv2 + "/." + kBundleName + ".old." + std::to_string(getpid());
  removeTree(fresh);
  // With nothing registered no new bundle is made; the steps below then only move the old one away
  // and delete it.
  if (!plugins.empty()) {
    if (!replaceFile(fresh + "/manifest.ttl", manifestTtl(plugins), error) ||
        !replaceFile(fresh + "/plugins.ttl", pluginsTtl(plugins), error) ||
        !placeLink(fresh + "/" + kLibraryName, library, error)) {
      removeTree(fresh);
      return false;
    }
  }
  removeTree(old);
  struct stat st {};
  // A bundle that does not exist yet is no error. An existing one has to be moved aside, since
  // rename cannot replace a directory that is not empty.
  if (lstat(bundle.c_str(), &st) == 0 && rename(bundle.c_str(), old.c_str()) != 0) {
    *error = "cannot replace " + bundle + ": " + std::strerror(errno);
    removeTree(fresh);
    return false;
  }
  if (!plugins.empty() && rename(fresh.c_str(), bundle.c_str()) != 0) {
    *error = "cannot write " + bundle + ": " + std::strerror(errno);
    // Puts the old bundle back, so that a failed swap does not leave hosts without one.
    rename(old.c_str(), bundle.c_str());
    removeTree(fresh);
    return false;
  }
  // Deleted only now, when the old bundle is no longer needed to undo the swap.
  removeTree(old);

  const std::string ladspa = ladspaUserDir();
  // The link is placed even when no plug-in is registered.
  return makeDirectories(ladspa, error) && placeLink(ladspa + "/" + kLibraryName, library, error);
}

std::string ladspaPathLine() {
  const std::string dir = ladspaUserDir();
  // An empty result tells the caller that the variable names the folder already.
  if (pathNames("LADSPA_PATH", dir)) return "";
  // A set LADSPA_PATH replaces the hosts' own default folders, so the line
  // keeps them when it was not set before.
  return "export LADSPA_PATH=" + shellWord(dir) + ":${LADSPA_PATH:-/usr/local/lib/ladspa:/usr/lib/ladspa}";
}

std::string lv2PathNote() {
  const char* value = std::getenv("LV2_PATH");
  // An unset or empty LV2_PATH needs no note; only a path that leaves the folder out does.
  if (!value || !*value || pathNames("LV2_PATH", lv2UserDir())) return "";
  return "LV2_PATH is set and does not name " + lv2UserDir() +
         ", so LV2 hosts will not look there: add it (export LV2_PATH=" + shellWord(lv2UserDir()) + ":$LV2_PATH)";
}

}  // namespace bridge
