// Level 1: the file, its imports and its loading; the header; the callbacks.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/os/files_win32.h"
#include "host/os/text_win32.h"
#include "host/plugin/header_rule_win32.h"
#include "host/plugin/heap_check_win32.h"
#include "host/plugin/pe_image.h"
#include "host/validate/tests_win32.h"
#include "shell/validation.h"

namespace host::validate {
namespace {

// Blocks of every small size taken from the C runtime's heap, filled and
// given back: what lies in memory the library has freed is then the host's
// bytes. A text read again after this that changed was never the library's
// to point to.
void churnHeap() {
  // 64 sizes, 8 to 512 bytes, times 64 blocks make the 4096 entries reserved, so the vector does
  // not grow amid the allocations.
  std::vector<void*> blocks;
  blocks.reserve(64 * 64);
  for (size_t size = 8; size <= 512; size += 8) {
    for (int i = 0; i < 64; ++i) {
      if (void* p = std::malloc(size)) {
        std::memset(p, '#', size);
        blocks.push_back(p);
      }
    }
  }
  // Freed only after all are taken; freeing inside the loop could hand out the same few blocks
  // again and leave other freed memory untouched.
  for (void* p : blocks) std::free(p);
}

// A text from freed memory, fit for one line of the report.
std::string printable(std::string text) {
  // The cast keeps bytes from 0x80 up, which may belong to multi-byte characters, from counting as
  // control characters. Each replacement is one byte for one, so the length stays.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// The time probeHook is given for the hook's call: ten seconds. loadHeader reports a hook that
// does not return as a failure.
constexpr DWORD kHookProbeMilliseconds = 10000;

std::string lower(std::string s) {
  // tolower is defined only for unsigned char values and EOF, hence the parameter type: a negative
  // char would be out of its range.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// With a start position of 0, rfind can match only at the very beginning and does not search the
// rest of the string.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The C and C++ runtimes of mingw and MSVC that a clean Windows does not
// have, whatever Wine provides here: a plug-in that imports one needs it
// installed beside it.
bool isCompilerRuntime(const std::string& dll) {
  // DLL names are compared in lower case because an import table may spell them in any case.
  // "ucrtbased" does not match ucrtbase.dll, where a point follows the e.
  const std::string d = lower(dll);
  for (const char* prefix : {"libgcc_s", "libstdc++", "libwinpthread", "libgomp", "libssp", "libquadmath", "libatomic",
                             "vcruntime", "concrt", "vcomp", "ucrtbased", "cygwin1", "msys-"}) {
    if (startsWith(d, prefix)) return true;
  }
  // True when a digit comes right after the prefix: msvcr100.dll has '1' there and matches,
  // msvcrt.dll has 't' and does not. The length test guards the index.
  const auto numbered = [&](const char* prefix) {
    const size_t n = std::string(prefix).size();
    return startsWith(d, prefix) && d.size() > n && std::isdigit(static_cast<unsigned char>(d[n]));
  };
  // msvcrt.dll, msvcp60.dll and mfc42.dll come with Windows; the numbered ones after them do not.
  if (numbered("msvcr") || (numbered("msvcp") && d != "msvcp60.dll")) return true;
  return numbered("mfc") && d != "mfc42.dll" && d != "mfc42u.dll";
}

bool fileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A folder of that name does not count, and neither does a path whose attributes cannot be read.
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isSystemDll(const std::string& dll) {
  const std::string d = lower(dll);
  // API set names are resolved by the loader to other DLLs and need no file of their own, so
  // looking in the system folder could miss them.
  if (startsWith(d, "api-ms-win-") || startsWith(d, "ext-ms-")) return true;
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  return n > 0 && fileExists(std::wstring(system, n) + L"\\" + widen(dll));
}

// "a, b and c"
std::string listed(const std::vector<std::string>& items) {
  std::string s;
  // The first item is tested before the last, so a single item gets no separator; two give "a and
  // b", and an empty list gives an empty string.
  for (size_t i = 0; i < items.size(); ++i) s += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return s;
}

json::Value strings(const std::vector<std::string>& items) {
  // Starts as an array so that an empty list is reported as [] and not as null.
  json::Value a = json::Value::array();
  for (const std::string& s : items) a.push(s);
  return a;
}

std::string hexWord(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(v));
  return text;
}

}  // namespace

// Reads and parses the file before loading it, so the imports are known even if the load fails and
// can explain that failure. It then loads twice, each time unloading again, and leaves nothing
// loaded for the next test. A missing import fails the test even where the load succeeds here.
void loadImage(TestContext& ctx, TestResult& result) {
  std::string error;
  InputFile file;
  if (!file.open(ctx.plugin, &error)) {
    result.verdict = Verdict::kFail;
    result.message = error;
    return;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(file.size().value_or(0)));
  // A short read counts as a failure too, so the parser sees the whole file or is not called.
  if (file.read(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) {
    result.verdict = Verdict::kFail;
    result.message = "cannot read " + ctx.plugin + ": " + file.error();
    return;
  }
  const std::wstring path = file.path();
  // Keeps the trailing separator, so a DLL name can be appended directly. With no separator in the
  // path, npos + 1 wraps to 0 and the folder is empty.
  const std::wstring folder = path.substr(0, path.find_last_of(L"\\/") + 1);
  result.figures["bytes"] = bytes.size();
  const auto image = pe::parseImage(bytes, &error);
  if (!image) {
    result.verdict = Verdict::kFail;
    result.message = "not a DSP library: " + error;
    return;
  }
  result.figures["machine"] = image->machine;
  result.figures["imports"] = strings(image->importDlls);

  // What a bare Plugins folder on a clean Windows could not give it.
  std::vector<std::string> absent, beside;
  for (const std::string& dll : image->importDlls) {
    // The runtime check comes first: Wine may have such a DLL in its system folder, which would
    // hide that the plug-in depends on it. What is left is sorted by whether it lies beside the
    // plug-in.
    if (!isCompilerRuntime(dll) && isSystemDll(dll)) continue;
    (fileExists(folder + widen(dll)) ? beside : absent).push_back(dll);
  }
  result.figures["imports_absent"] = strings(absent);
  result.figures["imports_beside"] = strings(beside);
  std::vector<std::string> problems;
  if (!absent.empty())
    problems.push_back("imports " + listed(absent) + ", which" + " a clean Windows lacks and which " +
                       (absent.size() == 1 ? "is" : "are") +
                       " not beside the plug-in: it would not load from a bare Plugins folder");

  // The load time is read before the unload. A failed load becomes -1, which no measured time can
  // be, and its reason stays in error for the message below.
  const double coldUs = [&] {
    const bool loaded = ctx.host.load(ctx.plugin, &error);
    const double us = ctx.host.loadMicroseconds();
    ctx.host.unload();
    return loaded ? us : -1.0;
  }();
  if (coldUs < 0) {
    result.verdict = Verdict::kFail;
    // problems holds at most one entry here, the absent imports. They are named first as the
    // likely cause, with the loader's own error after them.
    result.message = problems.empty() ? error : "it " + problems[0] + " (here: " + error + ")";
    return;
  }
  double warmUs = 0;
  if (ctx.host.load(ctx.plugin, &error)) warmUs = ctx.host.loadMicroseconds();
  ctx.host.unload();
  result.figures["cold_load_ms"] = coldUs / 1000;
  result.figures["warm_load_ms"] = warmUs / 1000;

  const std::string loads = "loads in " + duration(coldUs) + " cold, " + duration(warmUs) + " warm";
  if (!problems.empty()) {
    result.verdict = Verdict::kFail;
    result.message = "it " + problems[0] + " (" + loads + " here)";
    return;
  }
  std::string text = "PE32 DLL of " + std::to_string(bytes.size()) + " bytes, imports " + listed(image->importDlls);
  // Imports that lie beside the plug-in let it load, so they only make a warning; those that are
  // absent have already ended the test.
  if (!beside.empty()) {
    result.verdict = Verdict::kWarn;
    text += "; " + listed(beside) + (beside.size() == 1 ? " is" : " are") +
            " not part of a clean Windows and must be installed beside it";
  }
  result.message = text + ", " + loads;
}

// Gathers failures and warnings separately, so one run reports everything found: any failure
// decides the verdict, then any warning, and only a header with neither gets the plain summary.
// Whatever is read through the header must be read before the unload.
void loadHeader(TestContext& ctx, TestResult& result) {
  if (!loadPlugin(ctx, result)) return;
  const DspHeader& header = *ctx.host.header();
  std::vector<std::string> failures;
  result.figures["version"] = header.version;
  // An empty result covers both a null pointer and text that cannot be read; the failure message
  // below tells the two apart by the pointer itself.
  const auto description = pluginText(header.description);
  result.figures["description"] = description ? json::Value(*description) : json::Value();
  const size_t modules = ctx.host.modules().size();
  result.figures["modules"] = modules;
  const std::string version = hexWord(static_cast<uint32_t>(header.version));
  std::vector<std::string> warnings;
  // A newer version is only a warning, because a player can still read the known fields; an older
  // one is a failure.
  const HeaderVersion kind = headerVersionOf(header.version);
  switch (kind) {
    case HeaderVersion::kKnown: break;
    case HeaderVersion::kNewer:
      warnings.push_back("header version " + version + ", newer than any seen (0x20 to 0x22): a player reads its " +
                         "fields as those of 0x22, and one that checks the version refuses it");
      break;
    case HeaderVersion::kOlder:
      failures.push_back("header version " + version + ", older than 0x20: the player cannot load it");
      break;
  }
  if (!description)
    failures.push_back(header.description ? "the header's description cannot be read"
                                          : "the header's description is a null pointer");
  if (modules == 0) failures.push_back("the module lookup offers no module");

  // The probe needs the library still loaded, as it is given the library and its header. It runs
  // even when failures were already found, so the hook's outcome is among the figures either way.
  const HookProbe probe = probeHook(ctx.plugin, ctx.host.library(), header, kHookProbeMilliseconds);
  ctx.host.unload();  // the header is gone with the image
  std::string hook;
  json::Value& h = result.figures["hook"];
  h = json::Value::object();
  // A three-field header gets one verdict whatever the linker placed after
  // it: not code, or code that faults when called.
  const std::string threeField = "a three-field header (no validation hook): the word after the module lookup is ";
  const std::string crashes = ", and a host that calls it as the hook crashes";
  switch (probe.kind) {
    case HookProbe::Kind::kNone:
      h["kind"] = "none";
      if (kind != HeaderVersion::kOlder) {
        hook = threeField + "not code of the library" + crashes;
        warnings.push_back(hook);
      } else {
        // Needs no warning of its own: an older header has already put an entry in failures, so
        // the test fails below.
        hook = "no validation hook looked for (the header is older than the hook)";
      }
      break;
    case HookProbe::Kind::kAnswer:
      h["kind"] = "answer";
      h["answer"] = probe.answer;
      hook = "validation hook SF(1) = " + std::to_string(probe.answer);
      // A hook that answers is judged by its value: a wrong answer is a failure, while a header
      // that seems to have no hook gets only a warning.
      if (probe.expected()) {
        hook += " as the player expects";
      } else {
        failures.push_back(hook + ", not " + std::to_string(shell::validationAnswer(1)) + ": the player rejects it");
      }
      break;
    case HookProbe::Kind::kFault:
      h["kind"] = "fault";
      h["fault"] = probe.detail;
      hook = threeField + "code that faults when called (" + probe.detail + ")" + crashes;
      warnings.push_back(hook);
      break;
    case HookProbe::Kind::kHang:
      h["kind"] = "hang";
      // hook stays empty here, which does no harm: with a failure recorded, the function returns
      // before the summary that uses it.
      failures.push_back("the validation hook does not return (" + probe.detail + ")");
      break;
    case HookProbe::Kind::kError:
      h["kind"] = "error";
      h["error"] = probe.detail;
      hook = "the validation hook could not be called (" + probe.detail + ")";
      warnings.push_back(hook);
      break;
  }
  if (!failures.empty()) {
    result.verdict = Verdict::kFail;
    result.message = joined(failures);
    return;
  }
  // Reached only without failures, so description holds a text; a missing one was recorded as a
  // failure above.
  const std::string facts = "version " + version + " \"" + *description + "\", " +
                            plural(static_cast<int64_t>(modules), "module", "modules");
  if (!warnings.empty()) {
    // Raises a pass to a warning but leaves any other verdict already set as it is.
    if (result.verdict == Verdict::kPass) result.verdict = Verdict::kWarn;
    result.message = joined(warnings) + " (" + facts + ")";
    return;
  }
  result.message = facts + ", " + hook;
}

// Checks the chosen module's record: that its description can be read and stays the same, and that
// each of the four callbacks points into the library's own code. None of them is called. All
// problems are collected and reported together.
void loadCallbacks(TestContext& ctx, TestResult& result) {
  if (!loadPlugin(ctx, result)) return;
  // The cast also catches a negative module number, which becomes a huge unsigned value.
  if (static_cast<size_t>(ctx.module) >= ctx.host.modules().size()) {
    ctx.host.unload();
    result.verdict = Verdict::kFail;
    result.message = "there is no module " + std::to_string(ctx.module);
    return;
  }
  const DspModule* m = ctx.record();
  const ImageRange image = imageOf(ctx.host);
  std::vector<std::string> problems, fine;
  const auto description = pluginText(m->description);
  if (!description)
    problems.push_back(m->description ? "its description cannot be read" : "its description is a null pointer");
  result.figures["description"] = description ? json::Value(*description) : json::Value();
  // A text outside the image may be a temporary's the library has freed
  // (a std::string's c_str() kept): the player reads it for as long as the
  // library is loaded, long after the heap has reused it.
  if (description && !image.contains(reinterpret_cast<uintptr_t>(m->description))) {
    // Reuses the heap on purpose between two readings of the same pointer. Text in memory still in
    // use survives this; text in a freed block may now read as '#' bytes, which the comparison
    // below notices.
    churnHeap();
    const auto again = pluginText(m->description);
    // From level 5 the block waits aside, filled, where the heap cannot reuse it.
    if (insideFreedBlock(m->description))
      problems.push_back(
          "its description lies in a heap block the library freed (a temporary string's): a player "
          "shows whatever comes to lie there");
    else if (!again || *again != *description)
      problems.push_back("its description changed once the heap was used (\"" + printable(*description) + "\" became " +
                         (again ? "\"" + printable(*again) + "\"" : std::string("unreadable")) +
                         "): it points into memory the library freed (a temporary string's), and a player shows "
                         "whatever comes to lie there");
  }
  const std::pair<const char*, const void*> callbacks[] = {
      {"Config", reinterpret_cast<const void*>(m->config)},
      {"Init", reinterpret_cast<const void*>(m->init)},
      {"ModifySamples", reinterpret_cast<const void*>(m->modifySamples)},
      {"Quit", reinterpret_cast<const void*>(m->quit)},
  };
  json::Value& where = result.figures["callbacks"];
  where = json::Value::object();
  for (const auto& [name, address] : callbacks) {
    // Three outcomes: a null pointer is recorded as null, an address outside the code as its
    // hexadecimal text, and a good one as its offset in the image, which does not depend on where
    // the library was loaded.
    const auto at = reinterpret_cast<uintptr_t>(address);
    if (!address) {
      problems.push_back(std::string(name) + " is a null pointer");
      where[name] = nullptr;
    } else if (!image.contains(at) || !isCodeOf(ctx.host.library(), address)) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(at));
      problems.push_back(std::string(name) + " points outside the image's code (" + text + ")");
      where[name] = text;
    } else {
      where[name] = image.offset(at);
      fine.push_back(name);
    }
  }
  // The record and the text it points to belong to the loaded library, so m is not used after
  // this.
  ctx.host.unload();
  if (!problems.empty()) {
    result.verdict = Verdict::kFail;
    result.message.clear();
    for (const std::string& p : problems) result.message += (result.message.empty() ? "" : "; ") + p;
    return;
  }
  result.message = "\"" + *description + "\": " + listed(fine) + " in the image's code";
}

// Describes the header and every module without judging them, and returns null when the library
// cannot be loaded. Only null callbacks are listed as missing; whether the others point to code is
// checked by loadCallbacks.
json::Value pluginInfo(TestContext& ctx) {
  std::string error;
  if (!ctx.host.load(ctx.plugin, &error)) return json::Value();
  json::Value info = json::Value::object();
  const DspHeader& header = *ctx.host.header();
  json::Value& h = info["header"];
  h = json::Value::object();
  h["version"] = header.version;
  const auto description = pluginText(header.description);
  h["description"] = description ? json::Value(*description) : json::Value();
  // Adding this member may move the vector that holds the header's value, so h must not be used
  // from here on.
  json::Value& modules = info["modules"];
  modules = json::Value::array();
  for (size_t i = 0; i < ctx.host.modules().size(); ++i) {
    const DspModule* m = ctx.host.modules()[i];
    // This reference lasts until the next push, so each entry is completed within its own pass of
    // the loop.
    json::Value& entry = modules.push(json::Value::object());
    entry["index"] = i;
    const auto text = pluginText(m->description);
    entry["description"] = text ? json::Value(*text) : json::Value();
    // Taken as the entry's last member, since adding another one afterwards could leave this
    // reference dangling.
    json::Value& missing = entry["missing"];
    missing = json::Value::array();
    if (!m->config) missing.push("Config");
    if (!m->init) missing.push("Init");
    if (!m->modifySamples) missing.push("ModifySamples");
    if (!m->quit) missing.push("Quit");
  }
  ctx.host.unload();
  return info;
}

}  // namespace host::validate
