// RecordReader: a strict pull reader of JSON records (our stored records: schema
// records, ALTER TABLE operations, and any other record that wants the same
// rules), over text in memory, a byte buffer or a byte stream, with one core so
// that the three routes accept the same inputs and fail with the same messages.
//
// Errors read "<message> at line L column C" (Error kind Json), counted in
// bytes from 1; I/O errors of a stream are Error kind Io without a position.
// - Malformed JSON gives the messages of `Json::parse` at the same positions:
//   the byte being looked at (the last byte when the input ended).
// - Record-level errors (missing, duplicate or unknown names, wrong types, wrong
//   lengths) point at the last byte read when the error was found: the closing
//   brace or bracket of the record, the closing quote of a repeated key or of an
//   unknown name, the last byte of a scalar of the wrong type, the opening
//   bracket of a container of the wrong type.
// - "invalid type: U, expected E" names what was found as: null, boolean `b`,
//   integer `n`, floating point `x`, string "s" (quoted with Rust-style
//   escapes), sequence, map.
//
// The reading functions throw `RecordError`; the entry points at the end of
// this header (`read_text`, `read_bytes`, `read_stream`, `read_file`) catch it
// and return a Result, and also refuse anything but white space after the
// value. Record readers of other modules write their readers as functions of a
// `RecordReader&` and call them through the same entry points.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline schema {

// ------------------------------------------------------------------ sources

// A source of bytes for the stream route. read() fills up to cap bytes and
// returns the count; 0 means the end of the input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> read(char* buf, size_t cap) = 0;
};

// Reads from a std::istream (which must remain live); a stream in the bad
// state after a read is an I/O error.
class IstreamSource : public ByteSource {
 public:
  explicit IstreamSource(std::istream& in) : in_(in) {}
  Result<size_t> read(char* buf, size_t cap) override;

 private:
  std::istream& in_;
};

// Reads from a stdio stream (which must remain live); ferror is an I/O error.
class FileSource : public ByteSource {
 public:
  explicit FileSource(std::FILE* f) : f_(f) {}
  Result<size_t> read(char* buf, size_t cap) override;

 private:
  std::FILE* f_;
};

// ------------------------------------------------------------------ errors

// Thrown by the reading functions; carries the finished Error.
class RecordError : public std::exception {
 public:
  explicit RecordError(Error e) : err_(std::move(e)) {}
  const Error& error() const { return err_; }
  const char* what() const noexcept override { return err_.text.c_str(); }

 private:
  Error err_;
};

// A position as error messages give it: line from 1, column in bytes.
struct ReadPos {
  uint64_t line = 1;
  uint64_t column = 0;
};

// Where a captured value starts: its absolute byte offset, its line and the
// offset at which that line starts.
struct ReadOrigin {
  uint64_t offset = 0;
  uint64_t line = 1;
  uint64_t line_start = 0;
};

// One member of a record, in field order.
struct RecordMember {
  std::string_view name;
  bool required = true;
};

// A record read as an object (members in any order) or as a positional array;
// at most 64 members.
struct RecordShape {
  std::string_view expecting;  // "struct FieldDef": the E of invalid type and length messages
  std::span<const RecordMember> members;
};

// A JSON value taken verbatim out of the input, to be read later by a reader
// made with `RecordReader(const Captured&)` (which reports positions of the
// original input).
struct Captured {
  std::string text;
  ReadOrigin origin;
  size_t depth = 0;
};

// What the next value is, judged by its first byte.
enum class NextKind : uint8_t { Null, Bool, Number, String, Array, Object, End, Other };

// ------------------------------------------------------------------ reader

class RecordReader {
 public:
  // State of a record in progress (for read_record).
  struct RecordReadState {
    bool is_array = false;
    bool more = false;       // a member or element is pending
    bool need_next = false;  // the value just read must be followed by , or the end
    uint64_t seen = 0;       // bit i: member i present (objects)
    size_t count = 0;        // elements read (arrays)
  };

  // Nesting limit of arrays and objects, as Json::parse's default.
  static constexpr size_t kMaxDepth = 128;

  // Over text or bytes held in memory, which must remain live.
  explicit RecordReader(std::string_view text);
  // Over a byte stream, which must remain live.
  explicit RecordReader(ByteSource& src);
  // Over a value captured from another reader (which must remain live).
  explicit RecordReader(const Captured& c);

  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // --- looking ahead
  // Skips white space and classifies the next value.
  NextKind next_kind();
  // Skips white space; throws "trailing characters" unless the input ends.
  void expect_end();
  // Skips white space and gives the position of the next byte (of the last
  // byte when the input ends there).
  ReadPos next_pos();

  // --- scalars; a value of another kind fails with an invalid-type message
  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  uint32_t read_u32();
  uint64_t read_u64();
  int64_t read_i64();
  double read_f64();
  // Consumes a null and returns true when the next value is null.
  bool consume_null();

  // --- whole values
  void skip_value();
  Json read_value();
  Captured capture_value();

  // --- containers. The caller has checked next_kind(); begin consumes the
  // opening bracket and returns false for an empty container (then closed);
  // next moves past a comma (true) or the closing bracket (false).
  bool array_begin();
  bool array_next();
  bool object_begin();
  // Reads a member's key and the colon after it; the reader stands at the value.
  std::string object_key();
  bool object_next();
  // Where the last key read by object_key ended (its closing quote).
  ReadPos key_end() const { return key_end_; }

  // Reads an array of values, calling each() for every element; a value that
  // is not an array fails with "invalid type: U, expected <expected>".
  template <class F>
  void read_seq(std::string_view expected, F&& each) {
    if (next_kind() != NextKind::Array) fail_invalid_type(expected);
    if (array_begin()) {
      do {
        each();
      } while (array_next());
    }
  }
  // Reads an object, calling each(key) with the reader at the member's value.
  template <class F>
  void read_map(std::string_view expected, F&& each) {
    if (next_kind() != NextKind::Object) fail_invalid_type(expected);
    if (object_begin()) {
      do {
        std::string key = object_key();
        each(key);
      } while (object_next());
    }
  }

  // Reads a record of the given shape. For an object: members in any order,
  // unknown ones skipped (they must still be well-formed), a known one twice
  // fails with "duplicate field `K`", a required one absent fails with
  // "missing field `K`". For an array: the values in field order; optional
  // members at the end may be left out; a shorter or longer array fails with
  // "invalid length N, expected <expecting> with M elements". In both forms an
  // optional member holding null counts as absent. read_member(i) is called,
  // with the reader at the value, for every member i present.
  template <class F>
  void read_record(const RecordShape& shape, F&& read_member) {
    RecordReadState st;
    record_begin(shape, st);
    size_t i;
    while (record_member(shape, st, i)) read_member(i);
    record_end(shape, st);
  }

  // --- failures
  [[noreturn]] void fail(std::string_view msg, const ReadPos& at) const;
  // At the last byte read.
  [[noreturn]] void fail_here(std::string_view msg) const { fail(msg, consumed_pos()); }
  // A JSON syntax error at the byte being looked at.
  [[noreturn]] void fail_syntax(std::string_view msg);
  // Reads the next value as far as needed to name it and fails with
  // "invalid type: U, expected <expected>".
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // "invalid length N, expected <expected>" at the last byte read.
  [[noreturn]] void fail_invalid_length(size_t n, std::string_view expected) const;

  ReadPos consumed_pos() const;

  // Names the value described by the next bytes (consuming it) as the U of
  // an invalid-type message.
  std::string describe_unexpected();

 private:
  // Makes at least n bytes available at p_ unless the input ends first;
  // returns whether they are there.
  bool ensure(size_t n);
  int peek() {
    if (p_ == end_ && !ensure(1)) return -1;
    return static_cast<unsigned char>(*p_);
  }
  void skip_ws();
  ReadPos peek_pos();
  uint64_t offset() const { return base_ + uint64_t(p_ - buf_); }
  ReadPos pos_of_byte(uint64_t off) const;  // a byte before end of input, on the current line
  void enter();
  void leave() { --depth_; }

  struct Number {
    enum Kind : uint8_t { U64, I64, F64 } kind = U64;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
  };
  // The cursor the lexical scanners of util/json_lex.h read through.
  struct Lex;
  Number scan_number();
  void scan_literal(std::string_view word);
  std::string scan_string();  // at the opening quote

  void record_begin(const RecordShape& shape, RecordReadState& st);
  bool record_member(const RecordShape& shape, RecordReadState& st, size_t& index);
  void record_end(const RecordShape& shape, RecordReadState& st);

  void capture_flush();

  ByteSource* src_ = nullptr;
  std::unique_ptr<char[]> own_;  // stream buffer
  size_t cap_ = 0;
  const char* buf_ = nullptr;  // start of the window
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  uint64_t base_ = 0;  // offset of buf_ in the input
  bool eof_ = false;
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;
  size_t depth_ = 0;
  ReadPos key_end_;
  std::string* capture_ = nullptr;
  const char* capture_from_ = nullptr;
  std::string scratch_;
};

// ------------------------------------------------------------------ entry points

// Reads one value with fn(reader) from the whole input: white space may
// surround it, nothing else may follow it.
template <class T, class F>
Result<T> read_whole(RecordReader& r, F&& fn) {
  try {
    T v = fn(r);
    r.expect_end();
    return v;
  } catch (const RecordError& e) {
    return e.error();
  }
}

template <class T, class F>
Result<T> read_text(std::string_view text, F&& fn) {
  RecordReader r(text);
  return read_whole<T>(r, fn);
}

template <class T, class F>
Result<T> read_bytes(std::span<const uint8_t> bytes, F&& fn) {
  RecordReader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return read_whole<T>(r, fn);
}

template <class T, class F>
Result<T> read_source(ByteSource& src, F&& fn) {
  RecordReader r(src);
  return read_whole<T>(r, fn);
}

template <class T, class F>
Result<T> read_stream(std::istream& in, F&& fn) {
  IstreamSource s(in);
  return read_source<T>(s, fn);
}

template <class T, class F>
Result<T> read_file(std::FILE* f, F&& fn) {
  FileSource s(f);
  return read_source<T>(s, fn);
}

// --- message helpers, exposed for tests and other readers

// Rust-style debug quoting of a string: "…" with \" \\ \n \r \t \0 and
// \u{hex} for other control characters.
std::string debug_quote(std::string_view s);
// A double the way the invalid-type message prints it: shortest round trip,
// a whole number with ".0", exponents outside 1e-5..1e16 as "1.5e20"/"1e-7".
std::string float_text(double d);

}  // namespace tolvane::schema
