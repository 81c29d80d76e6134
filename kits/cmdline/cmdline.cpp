/*
 * Turns "--name=value" or "--name value" arguments into values of options declared beforehand,
 * parsing each value by the type its option was declared with. Parse keeps going past bad
 * arguments, collects every problem as a message in errors_, and then reports required options
 * that were never given; ErrorText joins these messages.
 */
#include "kits/cmdline/cmdline.h"

#include <charconv>

namespace cmdline {

namespace {

// The whole text must be a base-10 number in range: "12x" stops at 'x' and "+5" or " 5" fail, all
// giving nullopt.
template <typename T>
std::optional<T> ParseWhole(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int32_t> ParseInt32(std::string_view text) { return ParseWhole<int32_t>(text); }
std::optional<uint64_t> ParseUint64(std::string_view text) { return ParseWhole<uint64_t>(text); }

void Parser::Declare(const std::string& name, char short_name, const std::string& description, bool required,
                     Value value) {
  // Declaring a name again replaces the earlier option and resets given to false.
  options_[name] = Option{short_name, description, required, std::move(value), false};
}

const Parser::Option* Parser::Find(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

bool Parser::Exist(std::string_view name) const {
  const Option* o = Find(name);
  return o != nullptr && o->given;
}

void Parser::Set(const std::string& name, const std::string& text) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back("undefined option: --" + name);
    return;
  }
  Option& o = it->second;
  // The declared alternative picks the parser; on a bad value the option keeps its old value and
  // stays not given.
  if (std::holds_alternative<std::string>(o.value)) {
    o.value = text;
    o.given = true;
  } else if (std::holds_alternative<int32_t>(o.value)) {
    if (auto v = ParseInt32(text)) {
      o.value = *v;
      o.given = true;
    } else {
      errors_.push_back("option value is invalid: --" + name + "=" + text);
    }
  } else if (auto v = ParseUint64(text)) {
    o.value = *v;
    o.given = true;
  } else {
    errors_.push_back("option value is invalid: --" + name + "=" + text);
  }
}

bool Parser::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // argv[0] is skipped; a null entry becomes "", which Parse reports as an unexpected argument.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return Parse(args);
}

bool Parser::Parse(const std::vector<std::string>& args) {
  errors_.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) {
      errors_.push_back("unexpected argument: " + arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    // Splits at the first '=', so "--a=b=c" gives a the value "b=c".
    if (eq != std::string::npos) {
      Set(arg.substr(2, eq - 2), arg.substr(eq + 1));
      continue;
    }
    const std::string name = arg.substr(2);
    if (Find(name) == nullptr) {
      errors_.push_back("undefined option: --" + name);
      continue;
    }
    // The next argument is taken as the value even when it starts with "--".
    if (i + 1 >= args.size()) {
      errors_.push_back("option needs value: --" + name);
      continue;
    }
    Set(name, args[++i]);
  }
  // Runs after all arguments, so their order does not matter.
  for (const auto& [name, o] : options_) {
    if (o.required && !o.given) errors_.push_back("need option: --" + name);
  }
  return errors_.empty();
}

std::string Parser::ErrorText() const {
  std::string text;
  for (const auto& e : errors_) text += e + "\n";
  return text;
}

}  // namespace cmdline
