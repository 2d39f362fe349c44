/*
 * Builds the names of shot files and the JSON text that describes them. shotFileName joins number,
 * module, kind and a title that fileNameTitle has reduced to ASCII letters, digits and dashes;
 * isShotsFileName recognises names of that shape and must change along with it. recordJson writes
 * one shot as an object, and indexJsonOfTexts puts such texts into an array, so entries made
 * elsewhere can be listed without being parsed.
 */
#include "host/shots/shot_records.h"

#include <cmath>
#include <cstdio>

#include "host/validate/json.h"

namespace shots {
namespace {

constexpr size_t kMaxTitle = 40;

// Two-byte UTF-8 sequences of the letters that German titles and texts use.
const char* spelt(unsigned char lead, unsigned char trail) {
  if (lead != 0xC3) return nullptr;
  switch (trail) {
    case 0xA4: return "ae";
    case 0xB6: return "oe";
    case 0xBC: return "ue";
    case 0x84: return "Ae";
    case 0x96: return "Oe";
    case 0x9C: return "Ue";
    case 0x9F: return "ss";
    default: return nullptr;
  }
}

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string hexHandle(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

const char* kindName(ShotKind kind) {
  switch (kind) {
    case ShotKind::kBox: return "box";
    case ShotKind::kDialog: return "dialog";
    case ShotKind::kWindow: return "window";
  }
  // Reached only by a value outside the enum.
  return "window";
}

// Runs of other characters become one dash, and none is written at either end: "Über uns: Hilfe!"
// gives "Ueber-uns-Hilfe".
std::string fileNameTitle(std::string_view utf8Title) {
  std::string out;
  bool dash = false;  // a run of other characters is pending
  // A part that would pass the limit ends the title: no letter is cut in half.
  auto add = [&](std::string_view part) {
    // The pending dash counts towards the limit too: after 39 characters "ae" no longer fits, nor
    // does a dash with one letter.
    const size_t separator = dash && !out.empty() ? 1 : 0;
    if (out.size() + separator + part.size() > kMaxTitle) return false;
    if (separator) out += '-';
    dash = false;
    out += part;
    return true;
  };
  for (size_t i = 0; i < utf8Title.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8Title[i]);
    const char* letters = i + 1 < utf8Title.size() ? spelt(c, static_cast<unsigned char>(utf8Title[i + 1])) : nullptr;
    if (isAsciiAlnum(c)) {
      if (!add(std::string_view(&utf8Title[i], 1))) break;
    } else if (letters) {
      if (!add(letters)) break;
      // The trail byte was consumed together with its lead byte.
      ++i;
    } else {
      // Other multi-byte characters arrive here byte by byte and still leave a single dash.
      dash = true;
    }
  }
  return out.empty() ? "untitled" : out;
}

// Four digits are a minimum, so names sort by number up to 9999. Shot 7 of module 2, a dialog
// titled "Hilfe", becomes "0007-2-dialog-Hilfe.png"; a negative module is written as "host".
std::string shotFileName(unsigned seq, int module, ShotKind kind, std::string_view utf8Title) {
  char head[64];
  if (module >= 0) {
    std::snprintf(head, sizeof head, "%04u-%d-%s-", seq, module, kindName(kind));
  } else {
    std::snprintf(head, sizeof head, "%04u-host-%s-", seq, kindName(kind));
  }
  return head + fileNameTitle(utf8Title) + ".png";
}

// Checks the parts from left to right. ShotIndex::open deletes the files in its directory that
// pass, so loosening this test puts other files at risk.
bool isShotsFileName(std::string_view name) {
  if (name == "shots.json") return true;
  auto digits = [&](size_t at) {
    size_t end = at;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    return end - at;
  };
  const size_t seq = digits(0);
  // The size test comes before the index, and it also keeps the start of the next substr within
  // the name.
  if (seq < 4 || seq >= name.size() || name[seq] != '-') return false;
  size_t at = seq + 1;
  if (name.substr(at, 5) == "host-") {
    at += 5;
  } else {
    const size_t module = digits(at);
    if (module == 0 || at + module >= name.size() || name[at + module] != '-') return false;
    at += module + 1;
  }
  for (const ShotKind kind : {ShotKind::kBox, ShotKind::kDialog, ShotKind::kWindow}) {
    const std::string head = std::string(kindName(kind)) + "-";
    if (name.substr(at, head.size()) != head) continue;
    const std::string_view title = name.substr(at + head.size());
    // More than 4 characters means that something must stand before ".png"; shotFileName ensures
    // this with "untitled".
    return title.size() > 4 && title.substr(title.size() - 4) == ".png";
  }
  return false;
}

std::string recordJson(const ShotRecord& s) {
  json::Value o = json::Value::object();
  o["seq"] = s.seq;
  o["file"] = s.file;
  o["module"] = s.module;
  // Profile and test are left out when empty, while the other keys are always written.
  if (!s.profile.empty()) o["profile"] = s.profile;
  if (!s.test.empty()) o["test"] = s.test;
  o["kind"] = kindName(s.kind);
  o["title"] = s.title;
  o["class"] = s.windowClass;
  o["window"] = hexHandle(s.window);
  // A window without an owner gets a default json::Value instead of a handle of zeros.
  o["owner"] = s.owner ? json::Value(hexHandle(s.owner)) : json::Value();
  o["owner_title"] = s.ownerTitle;
  o["thread"] = s.thread;
  o["seconds"] = std::round(s.seconds * 1000) / 1000;  // to the millisecond
  o["width"] = s.width;
  o["height"] = s.height;
  json::Value controls = json::Value::array();
  for (const ControlText& c : s.controls) {
    json::Value control = json::Value::object();
    control["id"] = c.id;
    control["class"] = c.windowClass;
    control["text"] = c.text;
    controls.push(std::move(control));
  }
  o["controls"] = std::move(controls);
  return json::write(o);
}

// The texts go in unchanged, one to a line, so each must already be valid JSON; the last one gets
// no comma.
std::string indexJsonOfTexts(const std::vector<std::string>& recordTexts) {
  if (recordTexts.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t r = 0; r < recordTexts.size(); ++r)
    out += "  " + recordTexts[r] + (r + 1 < recordTexts.size() ? ",\n" : "\n");
  return out + "]\n";
}

std::string indexJson(const std::vector<ShotRecord>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const ShotRecord& r : records) texts.push_back(recordJson(r));
  return indexJsonOfTexts(texts);
}

}  // namespace shots
