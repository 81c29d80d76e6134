// Reading a JSON number as an integer, with the rules spelled out by each caller.
//
// Every reader of outside JSON that wants an integer comes here, and passes a policy that says
// what it does with a fraction (cut it toward zero, or refuse it), with a value outside the
// integer type (wrap it as a cast would, or refuse it) and with true/false (read as 1/0, or
// refuse). The callers keep their own error texts: the reader only says what is wrong.
// It lives in a kit so that the downloader and every layer above can use it. Pure functions,
// any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

namespace jsonio {

// kRefuse refuses a float with a fractional part; kRefuseFloats refuses any number written as a
// float (with a point or an exponent), whatever its value.
enum class Fractions { kTruncate, kRefuse, kRefuseFloats };
// kWrapIntegers: a JSON integer outside the type is cast into it (it wraps); a float outside the
// type is refused all the same, since no cast of it is defined.
enum class Overflow { kWrapIntegers, kRefuse };
enum class Booleans { kRefuse, kAsZeroOrOne };

struct NumberPolicy {
  Fractions fractions;
  Overflow overflow;
  Booleans booleans;
};

enum class NumberFault { kNone, kNotANumber, kOutOfRange, kFraction };

template <typename T>
struct NumberRead {
  T value{};
  NumberFault fault = NumberFault::kNone;
  bool ok() const { return fault == NumberFault::kNone; }
};

template <typename T>
NumberRead<T> ReadInteger(const nlohmann::json& value, NumberPolicy policy) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8);
  using limits = std::numeric_limits<T>;
  const bool wrap = policy.overflow == Overflow::kWrapIntegers;
  if (value.is_boolean()) {
    if (policy.booleans == Booleans::kRefuse) return {T{}, NumberFault::kNotANumber};
    return {static_cast<T>(value.get<bool>() ? 1 : 0)};
  }
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (!wrap && u > static_cast<uint64_t>(limits::max())) return {T{}, NumberFault::kOutOfRange};
    return {static_cast<T>(u)};
  }
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    bool fits;
    if constexpr (limits::is_signed) {
      fits = i >= static_cast<int64_t>(limits::min()) && i <= static_cast<int64_t>(limits::max());
    } else {
      fits = i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(limits::max());
    }
    if (!wrap && !fits) return {T{}, NumberFault::kOutOfRange};
    return {static_cast<T>(i)};
  }
  if (value.is_number_float()) {
    if (policy.fractions == Fractions::kRefuseFloats) return {T{}, NumberFault::kFraction};
    const double d = value.get<double>();
    const double t = std::trunc(d);
    if (policy.fractions == Fractions::kRefuse && std::isfinite(d) && t != d) return {T{}, NumberFault::kFraction};
    // The bounds are powers of two, exact as doubles; the upper one is exclusive.
    const double upper = std::ldexp(1.0, limits::digits);
    const double lower = limits::is_signed ? -upper : 0.0;
    if (!(std::isfinite(t) && t >= lower && t < upper)) return {T{}, NumberFault::kOutOfRange};
    return {static_cast<T>(t)};
  }
  return {T{}, NumberFault::kNotANumber};
}

// ReadInteger for readers whose faults are JSON errors naming the key: a value that is not a
// number throws nlohmann::json::type_error 302, any other fault nlohmann::json::out_of_range 406.
template <typename T>
T IntegerOrThrow(const nlohmann::json& value, NumberPolicy policy, const char* key) {
  const NumberRead<T> read = ReadInteger<T>(value, policy);
  if (read.fault == NumberFault::kNotANumber) {
    throw nlohmann::json::type_error::create(
        302, std::string("\"") + key + "\" must be a number, but is " + value.type_name(), &value);
  }
  if (!read.ok()) {
    throw nlohmann::json::out_of_range::create(
        406, std::string("\"") + key + "\" is out of range or not an integer: " + value.dump(), &value);
  }
  return read.value;
}

}  // namespace jsonio
