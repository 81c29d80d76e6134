// Command-line options: typed long options with defaults.
//
// An option is written "--name=value" or "--name value" (the next argument is the value, whatever
// it looks like). Numbers must be the whole value in decimal; a value that does not convert
// leaves the option not given. Problems (undeclared options, a missing value, a bad number,
// stray arguments, required options absent) go to an error list; the options that parsed stay
// usable, so a caller may ignore the list.
//
//   cmdline::Parser p;
//   p.Add<int32_t>("mode", '\0', "", false, 0);
//   p.Parse(argc, argv);
//   if (p.Exist("mode")) use(p.Get<int32_t>("mode"));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cmdline {

class Parser {
 public:
  using Value = std::variant<int32_t, uint64_t, std::string>;

  // Declares an option of type int32_t, uint64_t or std::string. The short name is accepted
  // for the declaration's shape and not used. A second declaration of a name replaces the first.
  template <typename T>
  void Add(const std::string& name, char short_name, const std::string& description, bool required, T default_value) {
    static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, std::string>);
    Declare(name, short_name, description, required, Value(std::move(default_value)));
  }

  // Parses argv[1..argc); argv[0] is the program. True when there was no error.
  bool Parse(int argc, const char* const* argv);
  bool Parse(const std::vector<std::string>& args);  // without the program name

  // The option was declared and given with a value that converted.
  bool Exist(std::string_view name) const;

  // The current value (the default when not given). Asking for an undeclared name or the wrong
  // type gives T{}.
  template <typename T>
  T Get(std::string_view name) const {
    const Option* o = Find(name);
    if (o == nullptr) return T{};
    if (const T* v = std::get_if<T>(&o->value)) return *v;
    return T{};
  }

  // Whether the declared option holds a value of this type.
  template <typename T>
  bool HasType(std::string_view name) const {
    const Option* o = Find(name);
    return o != nullptr && std::holds_alternative<T>(o->value);
  }

  const std::vector<std::string>& errors() const { return errors_; }
  std::string ErrorText() const;  // the errors, one per line

 private:
  struct Option {
    char short_name = 0;
    std::string description;
    bool required = false;
    Value value;
    bool given = false;
  };

  void Declare(const std::string& name, char short_name, const std::string& description, bool required, Value value);
  const Option* Find(std::string_view name) const;
  void Set(const std::string& name, const std::string& text);

  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> errors_;
};

// Strict decimal conversions: the whole text, no blanks, no '+', within range.
std::optional<int32_t> ParseInt32(std::string_view text);
std::optional<uint64_t> ParseUint64(std::string_view text);

}  // namespace cmdline
