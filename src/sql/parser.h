// Parser: the token list of one statement, its bound $n parameters and a
// position, with the primitives every SQL grammar of the system is built from.
//
// Structural primitives (expect_kw, expect_lparen, ...) peek: they consume the
// current token only on success. Value primitives (expect_ident, expect_str,
// expect_num, parse_value, ...) always consume the token they examine. The
// position never passes the final Eof, so reading past the end keeps seeing
// Eof. Errors quote the offending token's debug text and are returned
// unchanged by every caller; no grammar recovers from one.
//
// Names read by expect_ident, parse_source and read_path_key are checked with
// check_user_name: a name with a control character or beginning with the
// hidden order column of MATCH is refused.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan/param_slot.h"
#include "plan/step.h"
#include "sql/sql_error.h"
#include "sql/token.h"
#include "util/json.h"

namespace tolvane::inline sql {

// Nesting allowed to the recursive grammars (parenthesised or negated
// conditions, parenthesised or negated score expressions) before they refuse.
inline constexpr int kMaxGrammarDepth = 512;
// Conditions one flat list may join with AND (or groups with OR): each term
// is tested on every row, so a list is bounded as nesting is.
inline constexpr size_t kMaxConditionList = kMaxGrammarDepth;

// Refuses a flat AND or OR list once it holds more than kMaxConditionList
// terms: "too many conditions joined by AND or OR (> 512); test many values
// with IN (...)".
SqlStatus check_condition_count(size_t terms);

// What a parse learned about its parameters: the parameters it read through
// anything but a plain value position (their values shaped the statement: a
// LIMIT, a pattern, a slug that is hashed), how often it copied each one
// into a value (inspected reads included), and whether the statement reads
// the clock (NOW()).
struct ParamUse {
  uint64_t inspected = 0;  // bit n-1: parameter $n (bit 63: $64 and above)
  std::vector<uint32_t> copies;  // by parameter, from 0
  bool clock = false;
  bool is_inspected(size_t i) const { return (inspected >> (i < 63 ? i : 63)) & 1; }
  uint32_t copies_of(size_t i) const { return i < copies.size() ? copies[i] : 0; }
  // One more copy of parameter i, made after the parse read it (a compile
  // that copies a tagged record).
  void note_copy(uint32_t i) {
    if (copies.size() <= i) copies.resize(i + 1);
    ++copies[i];
  }
};

class Parser {
 public:
  // tokens must end with Eof.
  Parser(std::vector<Tok> tokens, std::vector<Json> params);
  // Reads a token list shared with others (it must end with Eof): the
  // statements a thread runs again reuse their tokens without a copy.
  Parser(std::shared_ptr<const std::vector<Tok>> tokens, std::vector<Json> params);
  // Tokenizes sql (lexer errors are returned unchanged).
  static SqlResult<Parser> from_sql(std::string_view sql, std::vector<Json> params);

  // ---- position ----
  const Tok& peek() const { return (*tokens_)[pos_]; }
  // The token off places ahead of the current one (Eof beyond the end).
  const Tok& peek_at(size_t off) const;
  bool at(TokKind k) const { return peek().kind == k; }
  bool at_kw(Kw k) const { return peek().is_kw(k); }
  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p < tokens_->size() ? p : tokens_->size() - 1; }
  const std::vector<Tok>& tokens() const { return *tokens_; }
  const std::vector<Json>& params() const { return params_; }

  // Returns a copy of the current token and moves on (never past Eof).
  Tok advance();
  // Moves on without copying.
  void bump() {
    if (pos_ + 1 < tokens_->size()) ++pos_;
  }

  // ---- structural primitives (peek) ----
  SqlStatus expect_kw(Kw kw, const char* name);
  SqlStatus expect_lparen() { return expect_punct(TokKind::LParen, "("); }
  SqlStatus expect_rparen() { return expect_punct(TokKind::RParen, ")"); }
  SqlStatus expect_lbracket() { return expect_punct(TokKind::LBracket, "["); }
  SqlStatus expect_rbracket() { return expect_punct(TokKind::RBracket, "]"); }
  SqlStatus expect_colon() { return expect_punct(TokKind::Colon, ":"); }
  SqlStatus expect_comma() { return expect_punct(TokKind::Comma, ","); }
  SqlStatus expect_dot() { return expect_punct(TokKind::Dot, "."); }
  // =, != or <>, <, >, <=, >=, ILIKE.
  SqlResult<CmpOp> parse_cmp_op();
  // A collection name, or ALL (no name: every collection).
  SqlResult<std::optional<std::string>> parse_source();
  // ASC gives true, DESC false; anything else gives true and consumes nothing.
  bool parse_sort_dir();
  // An Ident or Str (its text) or a keyword (its lower-case text); the empty
  // text, consuming nothing, for any other token. Refuses names that fail
  // check_user_name.
  SqlResult<std::string> read_path_key();

  // ---- value primitives (always consume) ----
  // Ident or Str text, or a keyword's lower-case text; checked with
  // check_user_name.
  SqlResult<std::string> expect_ident();
  // A table (collection) name: as expect_ident, refusing the empty name.
  SqlResult<std::string> expect_table_name();
  // As expect_ident, without the name check: for words that the grammar
  // compares with fixed texts (POINT, POLYGON).
  SqlResult<std::string> expect_word();
  // A Str, or a string parameter; `copied` as for expect_num.
  SqlResult<std::string> expect_str(bool copied = false);
  // A text (expect_str) that a parameter may give: `param` then names it
  // (the caller records where the text lands, sql/bind.h), else it is
  // reset.
  SqlResult<std::string> expect_text(std::optional<uint32_t>& param);
  // A Num, or a number parameter. With `copied`, a parameter is read as a
  // value whose place the caller records (param_value), not as one that
  // shapes the statement (param).
  SqlResult<double> expect_num(bool copied = false);
  // A number (expect_num) that a parameter may give: `slot` then names the
  // parameter and its token (the caller records where the number lands,
  // sql/bind.h), else it is reset.
  SqlResult<double> expect_number(std::optional<CheckedSlot>& slot);
  // The same as a JSON number, kept exactly: a Num gives its exact integer
  // when it has one (else its float), a parameter its own number. With
  // `slot`, a parameter is read as expect_number reads it.
  SqlResult<Json> expect_exact_num(std::optional<CheckedSlot>* slot = nullptr);
  // A finite, non-negative number, truncated (2^64 and above saturate);
  // `copied` as for expect_num.
  SqlResult<uint64_t> expect_usize(bool copied = false);
  // A count (expect_usize) that a parameter may give: `slot` then names the
  // parameter and its token (the caller records where the count lands,
  // sql/bind.h), else it is reset.
  SqlResult<uint64_t> expect_count(std::optional<CheckedSlot>& slot);
  // One literal: NOW(), ST_GeomFromGeoJSON('...'), [numbers] (each read as
  // a number literal is, not narrowed to 32 bits; null where not finite), a
  // string, a number (a float, or the exact integer of a whole number that
  // no float holds), NULL, TRUE, FALSE or a parameter of any kind.
  SqlResult<Json> parse_value();
  // A value that a statement stores (INSERT, UPDATE ... SET, edge
  // properties) or gives back as written (a literal select item, a CASE
  // result): as parse_value, but an integer literal (digits alone, no
  // '.' or exponent) within the 64-bit range is an integer, as an integer
  // parameter is.
  SqlResult<Json> parse_stored_value();
  // [n, n, ...]: commas optional; "- n" negates.
  SqlResult<std::vector<float>> parse_f32_array();
  // An array-of-numbers parameter, or parse_f32_array. With `slot`, a
  // parameter is read as a value whose place the caller records (sql/bind.h)
  // and *slot names it and its token; else *slot is reset.
  SqlResult<std::vector<float>> parse_f32_array_or_param(std::optional<CheckedSlot>* slot = nullptr);
  // POINT(a b): the two numbers in written order (longitude, latitude).
  // With `slots` (two of them), a parameter is read as expect_number reads
  // it, slots[0] and slots[1] naming those of a and b.
  SqlResult<std::pair<double, double>> parse_point_literal(std::optional<CheckedSlot>* slots = nullptr);
  // ((lon lat, lon lat, ...)) as (latitude, longitude) pairs. With slots,
  // each coordinate a parameter gives is read as expect_number reads it and
  // its slot appended (VertexLon, VertexLat), in the order of the text.
  SqlResult<std::vector<LatLon>> parse_polygon_literal(std::vector<NumberSlot>* slots = nullptr);
  // POLYGON((...)).
  SqlResult<std::vector<LatLon>> parse_polygon_with_keyword(
      std::vector<NumberSlot>* slots = nullptr);

  // ---- parameters ----
  // Parameter n (from 1); ParamOutOfRange when n exceeds the bound count.
  // The statement depends on what the caller makes of the value.
  SqlResult<const Json*> param(uint64_t n) const;
  // The same for a value position: the caller keeps the value as it is (or
  // looks at its kind only), so the parse holds for any value of that kind.
  // A read statement's parse is kept with the parameter as a slot only where
  // the caller tags the copy's record with value_param's slot (sql/bind.h);
  // a copy left untagged makes the parameter part of the kept form's key.
  SqlResult<const Json*> param_value(uint64_t n) const;
  // The parameter (from 0) that the value at the position is, when it is
  // one: a caller that keeps the value parse_value reads tags its record
  // with this slot (plan/param_slot.h).
  std::optional<uint32_t> value_param() const {
    if (!at(TokKind::Param) || peek().param == 0 || peek().param > UINT32_MAX) return std::nullopt;
    return uint32_t(peek().param - 1);
  }
  // Where the parse notes what it learns about its parameters (none: not noted).
  void set_param_use(ParamUse* use) { use_ = use; }
  ParamUse* param_use() const { return use_; }

  // ---- qualifiers of score-function fields ----
  // While a list is set, expect_score_field appends to it the qualifier it
  // reads before the dot of a function's field (b of BM25(b.bio, 'q')), so a
  // MATCH statement learns which node a score names.
  void set_score_qualifiers(std::vector<std::string>* out) { score_qualifiers_ = out; }
  void note_score_qualifier(const std::string& q) {
    if (score_qualifiers_) score_qualifiers_->push_back(q);
  }

  // ---- recursion bound for the grammars ----
  // Enters one level of nesting; fails past kMaxGrammarDepth.
  SqlStatus enter_nested();
  void leave_nested() { --depth_; }

 private:
  SqlStatus expect_punct(TokKind k, const char* text);

  std::shared_ptr<const std::vector<Tok>> tokens_;
  std::vector<Json> params_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::string>* score_qualifiers_ = nullptr;
  ParamUse* use_ = nullptr;
};

// Leaves one nesting level when it goes out of scope.
class NestGuard {
 public:
  explicit NestGuard(Parser& p) : p_(p) {}
  ~NestGuard() { p_.leave_nested(); }
  NestGuard(const NestGuard&) = delete;
  NestGuard& operator=(const NestGuard&) = delete;

 private:
  Parser& p_;
};

// "table name must not be empty": every statement that reads a table name
// refuses "" with this error.
SqlError empty_table_name();
// Whether the next token is a quoted empty name: for the forms that read a
// table name only from a bare word, and so refuse "" before they look.
bool at_empty_name(const Parser& p);

// v as a count (expect_usize): truncated, 2^64 and above saturating;
// "expected non-negative integer, got v" when v is negative or not finite.
SqlResult<uint64_t> usize_of(double v);

// Whether parameter n's value v is a vector (parse_f32_array_or_param):
// "parameter $n: expected array of numbers" unless it is an array of
// numbers alone.
SqlStatus check_f32_array(const Json& v, uint64_t n);
// v, a value check_f32_array passes, as 32-bit floats into out.
void f32_array_into(const Json& v, std::vector<float>& out);

// The word in ASCII upper case.
std::string ascii_upper(std::string_view s);

}  // namespace tolvane::sql
