// The order of JSON values: the one order behind sorting, grouping, DISTINCT,
// the comparisons of conditions and the keys of b-tree field indexes.
//
// Kinds rank absent < null < bool < number < string < array < object.
// Within a kind:
//  - booleans: false < true;
//  - numbers: by exact mathematical value, whatever form holds them (unsigned
//    64, signed 64 or double). Two integers compare as integers; an integer
//    and a double compare exactly (2^53 + 1 is above the double 2^53, not
//    equal to it); -0.0 equals 0.0 and 1 equals 1.0. NaN comes after every
//    other number and equals NaN;
//  - strings: bytewise, a proper prefix first;
//  - arrays, and objects: by their compact JSON text (Json::dump), bytewise.
//    Two arrays (objects) are equal exactly when they print alike, so inside
//    them an integer and a float stay apart ([1] before [1.0]).
// Every comparison is a strict weak order on every input: numbers map to
// the extended reals plus one top element (NaN), the rest to byte strings.
//
// Grouping and b-tree keys do not separate a missing member from null (both
// are the null key); every other pair of values lands in one group exactly
// when the order calls them equal.
#pragma once
#include <cstdint>
#include <string>

#include "util/json.h"

namespace tolvane::inline util {

// Kind ranks: absent 0, null 1, bool 2, number 3, string 4, array 5, object 6.
int value_rank(const Json* v);

// A JSON number in the form it came in.
struct ExactNumber {
  enum class Form : uint8_t { UInt, Int, Double };
  Form form = Form::UInt;
  uint64_t bits = 0;  // the integer, or the double's bit pattern

  // v must be a number (UInt, Int or Double).
  static ExactNumber of(const Json& v);
  static ExactNumber of_u64(uint64_t u) { return {Form::UInt, u}; }
  static ExactNumber of_i64(int64_t i);
  static ExactNumber of_double(double d);

  double to_double() const;  // the nearest double
  bool is_nan() const;
  // The number as a Json of the same form.
  Json to_json() const;
};

// Negative, zero or positive as a is before, equal to or after b.
int compare_numbers(const ExactNumber& a, const ExactNumber& b);
// Both must be numbers.
int compare_numbers(const Json& a, const Json& b);
// a must be a number; b is compared as the exact value of the double.
int compare_number_to_double(const Json& a, double b);

// Bytewise, as -1, 0 or 1.
int compare_bytes(std::string_view a, std::string_view b);

// The order of optional values (nullptr: absent). Negative, zero or positive.
int compare_values(const Json* a, const Json* b);
inline int compare_values(const Json& a, const Json& b) { return compare_values(&a, &b); }

// The number in one form per value, so that equal numbers give identical
// Json: an integral double within the 64-bit integer range becomes that
// integer (-0.0 becomes 0), a non-negative signed integer becomes unsigned;
// other doubles stay. Non-numbers are returned unchanged.
Json canonical_number(const Json& v);

// Appends a key text of v: two values give the same text exactly when
// compare_values calls them equal (missing is appended as null by callers
// that group it with null). Numbers print in canonical form, with "NaN",
// "Infinity" and "-Infinity" for the values JSON cannot spell.
void append_value_key(std::string& out, const Json& v);

}  // namespace tolvane::util
