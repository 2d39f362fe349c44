// The validator's tests, one function each, found by name. Each fills its
// result: the verdict, a message with its figures (or what happened and
// where), the same figures for machines, and the callback to blame when one
// misbehaved.
#pragma once

#include <string>
#include <vector>

#include "host/validate/session_win32.h"

namespace host::validate {

// load_win32.cpp
void loadImage(TestContext& ctx, TestResult& result);
void loadHeader(TestContext& ctx, TestResult& result);
void loadCallbacks(TestContext& ctx, TestResult& result);
// What the parent needs to plan the rest: the header, the modules and their
// missing callbacks; null when the plug-in does not load.
json::Value pluginInfo(TestContext& ctx);

// lifecycle_win32.cpp
void lifecycleOnce(TestContext& ctx, TestResult& result);
void lifecycleCycles(TestContext& ctx, TestResult& result);
// quick_win32.cpp
void lifecycleQuick(TestContext& ctx, TestResult& result);
// The passing parts of a shared lifecycle.quick as the one result a single
// child gives: the cycles of all, the longest Quit of any.
void mergeQuickParts(const std::vector<const TestResult*>& parts, int level, TestResult& whole);
// orders_win32.cpp
void lifecycleOrders(TestContext& ctx, TestResult& result);
void threadsTogether(TestContext& ctx, TestResult& result);

// window_win32.cpp
void windowMessages(TestContext& ctx, TestResult& result);

// audio_win32.cpp, edges_win32.cpp
void audioFormats(TestContext& ctx, TestResult& result);
void edgeBlocks(TestContext& ctx, TestResult& result);

// profiles_win32.cpp
void profileSession(TestContext& ctx, TestResult& result);

// realtime_win32.cpp, threads_win32.cpp, soak_win32.cpp
void realtimeCalls(TestContext& ctx, TestResult& result);
void threadsConfig(TestContext& ctx, TestResult& result);
void threadsSpread(TestContext& ctx, TestResult& result);
void soakBlocks(TestContext& ctx, TestResult& result);
void soakLoads(TestContext& ctx, TestResult& result);

// nullptr for a name that has no test (yet).
TestFunction testFunction(const std::string& name);
// How the passing parts of a test that reads as one (partsReadAsOne) make
// one result; nullptr for every other test.
using PartsMerge = void (*)(const std::vector<const TestResult*>& parts, int level, TestResult& whole);
PartsMerge partsMerge(const std::string& name);

}  // namespace host::validate
