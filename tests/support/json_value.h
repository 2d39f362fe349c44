// Just enough of a JSON reader for the tests to read back what the host
// writes: objects, arrays, strings (with \u escapes, to UTF-8), numbers,
// true, false and null. Strict: trailing text or a bad token is an error.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The type tells which one of the other members holds the value; the rest keep their defaults. A
// value of kNull uses none of them.
struct JsonValue {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;

  // Gives null for a missing key and also for a value that is not an object, whose map is empty.
  // The pointer leads into this value and lasts only as long as it does.
  const JsonValue* get(const std::string& key) const {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
  }
};

// A recursive descent parser over one cursor, at_, which is never reset: one reader serves one
// document. It keeps a view, so the text must outlive it.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> document(std::string* error) {
    JsonValue value;
    // The comma expression passes over trailing blanks before it asks for the end of the text. For
    // "1 x" the number ends at byte 1, the blank moves the cursor to 2, and the x there gives "bad
    // JSON at byte 2".
    if (!parseValue(&value, 0) || (skipSpace(), at_ != text_.size())) {
      if (error) *error = "bad JSON at byte " + std::to_string(at_);
      return std::nullopt;
    }
    return value;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  // Blanks are consumed even when the character does not match; the character itself is then left
  // for the next attempt.
  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // Four hex digits reach at most 0xFFFF, so three bytes are enough. 0xE9 takes the middle branch:
  // 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
  static void appendUtf8(std::string* out, unsigned code) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | code >> 6);
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xE0 | code >> 12);
      *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool parseString(std::string* out) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      // A raw control character, such as a line break inside the quotes, is an error; it has to be
      // written as an escape.
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          if (at_ + 4 > text_.size()) return false;
          const std::string hex(text_.substr(at_, 4));
          char* end = nullptr;
          const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
          // strtoul stops at the first character that is no hex digit, so "00g1" ends after two
          // and is refused.
          if (end != hex.c_str() + 4) return false;
          at_ += 4;
          appendUtf8(out, static_cast<unsigned>(code));
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool parseValue(JsonValue* value, int depth) {
    // Limits the recursion, and so the stack used: the outermost value has depth 0 and the deepest
    // one accepted has depth 32.
    if (depth > 32) return false;
    skipSpace();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') {
      value->type = JsonValue::kString;
      return parseString(&value->string);
    }
    if (c == '[') {
      ++at_;
      value->type = JsonValue::kArray;
      if (take(']')) return true;
      // A comma obliges another element, so "[1,]" fails when parseValue meets the bracket and
      // finds no number there.
      do {
        value->array.emplace_back();
        if (!parseValue(&value->array.back(), depth + 1)) return false;
      } while (take(','));
      return take(']');
    }
    if (c == '{') {
      ++at_;
      value->type = JsonValue::kObject;
      if (take('}')) return true;
      do {
        std::string key;
        skipSpace();
        if (!parseString(&key) || !take(':')) return false;
        if (!parseValue(&value->object[key], depth + 1)) return false;
      } while (take(','));
      return take('}');
    }
    if (word("true") || word("false")) {
      value->type = JsonValue::kBool;
      // Both words end in e, so the letter before it decides: u in "true", s in "false".
      value->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return true;
    }
    if (word("null")) return true;
    // strtod needs a terminated string, which a view does not promise, so a short piece is copied.
    // The distance strtod moved then advances the cursor in the original text.
    const std::string rest(text_.substr(at_, 64));
    char* end = nullptr;
    value->number = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return false;
    value->type = JsonValue::kNumber;
    at_ += static_cast<size_t>(end - rest.c_str());
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
};

inline std::optional<JsonValue> parseJson(std::string_view text, std::string* error) {
  return JsonReader(text).document(error);
}

}  // namespace testsupport
