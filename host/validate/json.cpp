/*
 * Turns json::Value trees into text and text back into trees. Writing walks the tree recursively
 * and appends to one string; parsing is recursive descent over a string_view, with one position,
 * at_, that only moves forward. A failing parse step returns nullopt, which each caller passes up
 * until document adds the offset where reading stopped. Objects are vectors of name and value
 * pairs, which keeps member order and makes every lookup a linear search.
 */
#include "host/validate/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace json {
namespace {

// Escapes line breaks and the other control characters below 0x20, so a value written without
// pretty stays on one line. Bytes from 0x80 up pass through as they are, without a check that they
// form UTF-8.
void writeString(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
    // character without this cast.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", u);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The shortest text that reads back as the same double.
void writeNumber(std::string& out, double n) {
  if (!std::isfinite(n)) {
    out += "null";
    return;
  }
  // Below 2^53 every whole number is exact in a double, so plain digits lose nothing. Without this
  // branch 1000000 would come out as 1e+06, since one significant digit already reads back equal.
  if (n == std::floor(n) && std::fabs(n) < 9007199254740992.0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", n);
    out += text;
    return;
  }
  char text[40];
  // 17 significant digits are enough for any finite double, so the loop ends with a text that
  // reads back equal. 0.25 gives 0.2 at precision 1, which differs, and stops at precision 2.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, n);
    if (std::strtod(text, nullptr) == n) break;
  }
  out += text;
}

void writeValue(std::string& out, const Value& v, bool pretty, int depth) {
  const auto newline = [&](int d) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  switch (v.type()) {
    case Value::Type::kNull: out += "null"; break;
    case Value::Type::kBool: out += v.boolean() ? "true" : "false"; break;
    case Value::Type::kNumber: writeNumber(out, v.number()); break;
    case Value::Type::kString: writeString(out, v.string()); break;
    case Value::Type::kArray:
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        writeValue(out, v.items()[i], pretty, depth + 1);
      }
      // An empty array stays "[]"; otherwise the closing bracket goes on its own line at the
      // parent's indent.
      if (!v.items().empty()) newline(depth);
      out += ']';
      break;
    case Value::Type::kObject:
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        writeString(out, v.members()[i].first);
        out += pretty ? ": " : ":";
        writeValue(out, v.members()[i].second, pretty, depth + 1);
      }
      if (!v.members().empty()) newline(depth);
      out += '}';
      break;
  }
}

// The lead byte tells the length and each further byte carries six bits: 0x20AC takes the third
// branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Only white space may follow the value. The offset reported is where reading stopped, which can
  // lie past the start of the faulty token; error may be null.
  std::optional<Value> document(std::string* error) {
    auto v = value(0);
    if (v) {
      space();
      if (at_ != text_.size()) v = fail("text after the value");
    }
    if (!v && error) *error = error_ + " at offset " + std::to_string(at_);
    return v;
  }

 private:
  // The outermost value has depth 0 and depth 64 is still accepted, which bounds the recursion on
  // the stack.
  static constexpr int kMaxDepth = 64;

  // Keeps the first reason given. It returns an empty Value result, so string(), which has another
  // return type, calls it and then returns nullopt itself.
  std::optional<Value> fail(const char* why) {
    if (error_.empty()) error_ = why;
    return std::nullopt;
  }
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool take(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Moves on only after a full match; substr shortens itself at the end of the text. Nothing
  // checks what follows the word, so "nullx" fails later, as text after the value.
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  std::optional<Value> value(int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    space();
    if (at_ == text_.size()) return fail("a value is missing");
    const char c = text_[at_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return Value(std::move(*s));
    }
    if (word("null")) return Value();
    if (word("true")) return Value(true);
    if (word("false")) return Value(false);
    return number();
  }

  // Scans the form by hand because strtod alone would also take "inf" or hexadecimal. It then
  // converts a copy, as a string_view need not end in a null character.
  std::optional<Value> number() {
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == digits) return fail("not a value");
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      const size_t fraction = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == fraction) return fail("a number has no digits after its point");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      const size_t exponent = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == exponent) return fail("a number has no digits in its exponent");
    }
    return Value(std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr));
  }

  std::optional<uint32_t> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  std::optional<std::string> string() {
    ++at_;  // the opening quote
    std::string s;
    for (;;) {
      if (at_ == text_.size()) {
        fail("a string is not closed");
        return std::nullopt;
      }
      const char c = text_[at_++];
      if (c == '"') return s;
      if (static_cast<unsigned char>(c) < 0x20) {
        fail("a control character in a string");
        return std::nullopt;
      }
      if (c != '\\') {
        s += c;
        continue;
      }
      if (at_ == text_.size()) {
        fail("a string is not closed");
        return std::nullopt;
      }
      switch (text_[at_++]) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          auto c1 = hex4();
          if (!c1) {
            fail("a bad \\u escape");
            return std::nullopt;
          }
          uint32_t code = *c1;
          // A high surrogate takes the escape after it as its other half: D83D and DE00 give
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (code >= 0xD800 && code < 0xDC00 && word("\\u")) {
            const auto c2 = hex4();
            if (!c2 || *c2 < 0xDC00 || *c2 >= 0xE000) {
              fail("a bad surrogate pair");
              return std::nullopt;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (*c2 - 0xDC00);
          }
          appendUtf8(s, code);
          break;
        }
        default: fail("a bad escape"); return std::nullopt;
      }
    }
  }

  std::optional<Value> array(int depth) {
    ++at_;
    Value a = Value::array();
    // Tested only before the first item, so a comma must be followed by a value and "[1,]" is
    // refused.
    if (take(']')) return a;
    for (;;) {
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      a.push(std::move(*item));
      if (take(']')) return a;
      if (!take(',')) return fail("',' or ']' expected");
    }
  }

  std::optional<Value> object(int depth) {
    ++at_;
    Value o = Value::object();
    if (take('}')) return o;
    for (;;) {
      space();
      if (at_ == text_.size() || text_[at_] != '"') return fail("a member name expected");
      auto key = string();
      if (!key) return std::nullopt;
      if (!take(':')) return fail("':' expected");
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      // A repeated name overwrites the earlier value but keeps its first place: a, b, a yields a
      // with the last value, then b.
      o[*key] = std::move(*item);
      if (take('}')) return o;
      if (!take(',')) return fail("',' or '}' expected");
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

// Leaves type_ alone, so the value must have been made with object(), or the members are not
// written. Adding another name may move the vector and invalidate references returned earlier.
Value& Value::operator[](const std::string& key) {
  for (auto& [name, value] : members_) {
    if (name == key) return value;
  }
  members_.emplace_back(key, Value());
  return members_.back().second;
}

const Value* Value::find(const std::string& key) const {
  for (const auto& [name, value] : members_) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Members are compared in order, so two objects with the same members set in a different order are
// unequal.
bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::kNull: return true;
    case Type::kBool: return bool_ == other.bool_;
    case Type::kNumber: return number_ == other.number_;
    case Type::kString: return string_ == other.string_;
    case Type::kArray: return items_ == other.items_;
    case Type::kObject: return members_ == other.members_;
  }
  return false;
}

std::string write(const Value& value, bool pretty) {
  std::string out;
  writeValue(out, value, pretty, 0);
  return out;
}

std::optional<Value> parse(std::string_view text, std::string* error) { return Parser(text).document(error); }

}  // namespace json
