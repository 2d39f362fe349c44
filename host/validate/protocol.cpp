/*
 * Writes and reads back the one-line events; parseLine turns down a line without the mark, without
 * a space after the kind, or whose JSON doesn't parse.
 */
#include "host/validate/protocol.h"

namespace host::validate {
namespace {

constexpr char kMark[] = "@@validate ";

}  // namespace

std::string formatLine(const char* kind, const json::Value& value) {
  return kMark + std::string(kind) + " " + json::write(value);
}

std::string formatTextLine(const char* kind, const std::string& jsonText) {
  return kMark + std::string(kind) + " " + jsonText;
}

std::optional<ProtocolLine> parseLine(const std::string& line) {
  const std::string mark = kMark;
  if (line.compare(0, mark.size(), mark) != 0) return std::nullopt;
  // The kind ends at the first space after the mark, so it can't hold a space itself, while the
  // JSON may.
  const size_t space = line.find(' ', mark.size());
  if (space == std::string::npos) return std::nullopt;
  auto value = json::parse(std::string_view(line).substr(space + 1), nullptr);
  if (!value) return std::nullopt;
  return ProtocolLine{line.substr(mark.size(), space - mark.size()), std::move(*value), line.substr(space + 1)};
}

}  // namespace host::validate
