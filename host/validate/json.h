// JSON values as the validator writes them (the --json report, and the
// results a child process hands to the validator line by line) and reads
// them back. Objects keep their members in the order they were set.
// Numbers are doubles; one that is not finite is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::kBool), bool_(b) {}
  Value(double n) : type_(Type::kNumber), number_(n) {}
  Value(int n) : Value(static_cast<double>(n)) {}
  Value(unsigned n) : Value(static_cast<double>(n)) {}
  Value(long n) : Value(static_cast<double>(n)) {}
  Value(unsigned long n) : Value(static_cast<double>(n)) {}
  Value(long long n) : Value(static_cast<double>(n)) {}
  Value(unsigned long long n) : Value(static_cast<double>(n)) {}
  Value(const char* s) : type_(Type::kString), string_(s ? s : "") {}
  Value(std::string s) : type_(Type::kString), string_(std::move(s)) {}
  static Value array() { return Value(Type::kArray); }
  static Value object() { return Value(Type::kObject); }

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::kNull; }
  bool isNumber() const { return type_ == Type::kNumber; }
  bool isString() const { return type_ == Type::kString; }
  bool isArray() const { return type_ == Type::kArray; }
  bool isObject() const { return type_ == Type::kObject; }

  // The value, or `otherwise` when it is of another type.
  bool boolean(bool otherwise = false) const { return type_ == Type::kBool ? bool_ : otherwise; }
  double number(double otherwise = 0) const { return type_ == Type::kNumber ? number_ : otherwise; }
  std::string string(const std::string& otherwise = "") const { return type_ == Type::kString ? string_ : otherwise; }

  // Arrays.
  const std::vector<Value>& items() const { return items_; }
  Value& push(Value v);

  // Objects: the member of that name, made null when it is not there.
  Value& operator[](const std::string& key);
  const Value* find(const std::string& key) const;
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

  bool operator==(const Value& other) const;

 private:
  explicit Value(Type type) : type_(type) {}
  Type type_ = Type::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// On one line, or indented by two spaces per level.
std::string write(const Value& value, bool pretty = false);
// A whole text holding one value; nullopt with the reason otherwise.
std::optional<Value> parse(std::string_view text, std::string* error);

}  // namespace json
