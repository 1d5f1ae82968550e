// A corpus of read statements over one small fixture (query_corpus_fixture.h),
// shared by the route differential test (route_differential_test.cc) and the
// recorded answers (query_golden_test.cc).
//
// The statements come from a seeded generator, so every build makes the same
// list: plain SELECTs (items of every kind: fields, JSON paths, functions,
// CASE, literals, aggregates, score functions; every condition kind; GROUP
// BY, HAVING, ORDER BY, LIMIT, OFFSET, DISTINCT; several tables and FROM
// ALL), SELECT ... FROM MATCH (start maps and keys, hops of every shape,
// conditions on node and edge variables, BM25 and ST_DWITHIN filters, WITH
// stages, items of every kind, GROUP BY, ORDER BY by column, member and
// score, DISTINCT, LIMIT), UNIONs, shortest paths with their predicates and
// several FROM sources, with parameters in every position that takes a
// value, a text, a count, a depth or a vector. Values come in every spelling
// (integers, floats, exponents, -0.0, 2^53 and beyond, strings of digits,
// unicode, null, booleans, arrays, objects). Some statements are refused:
// their error texts are part of the answer.
//
// Depth ranges from 0 (walks of no edge) are left out, as are writes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "query_corpus_fixture.h"
#include "util/json.h"

namespace tolvane::test_support {

// Built only by Gen::take, which hands over the parameters, the order flag and the varying columns
// gathered while one statement was generated.
struct CorpusQuery {
  std::string sql;
  // Entry i answers to $(i+1); Gen::param may name an earlier entry again, so a statement can hold
  // more placeholders than entries.
  std::vector<Json> params;  // $1, $2, ...
  // The rows as a multiset do not hang on the order the store lists
  // documents and edges in (no LIMIT or OFFSET, no value taken from "the
  // first row", no sum or extreme of numbers that tie or round by order, no
  // choice among equal shortest paths), so an image opened after COMPACT,
  // which lists them in another order, gives them too.
  bool order_free = true;
  // Columns whose values change from run to run (NOW(), UUIDV4(), ages):
  // compared by kind only.
  std::vector<std::string> varying;
};

namespace corpus_detail {

using Pool = std::vector<const char*>;

// Literals as written in a statement.
inline const Pool kNumLits = {"1",    "1.0", "-0.0", "0",   "2",    "2.5",
                              "-3",   "7",   "100",  "1e2", "0.5",  "9007199254740992",
                              "9007199254740993", "9007199254740992.0", "18446744073709551615",
                              "-9223372036854775808", "1e300", "1E-5", "-1.5e-3"};
// SQL string literals, quotes included, covering the empty string, non-ASCII text and a '%' inside
// a value.
inline const Pool kStrLits = {"'a'", "'B'",    "'ab'",  "''",    "'é'",     "'Émile'", "'1'",
                              "'x y'", "'日本'", "'a%b'", "'one'", "'x'", "'Bob'",
                              "'Ada Lovelace'", "'text'", "'true'"};
// Literals that are neither numbers nor strings: NULL, booleans and arrays.
inline const Pool kOtherLits = {"NULL", "TRUE", "FALSE", "[1, 2]", "[1.0]", "[2]"};
// Parameter values, as JSON texts.
inline const Pool kNumParams = {"1",    "1.0",  "-0.0", "0",  "2",   "2.5",
                                "-3",   "7",    "100",  "0.5", "9007199254740992",
                                "9007199254740993", "9007199254740992.0",
                                "18446744073709551615", "-9223372036854775808", "1e300",
                                "1e-05"};
// Strings as JSON texts, which Gen::param_json parses into bound values.
inline const Pool kStrParams = {"\"a\"", "\"B\"", "\"é\"", "\"1\"", "\"\"", "\"x\"",
                                "\"one\"", "\"Bob\"", "\"Émile\"", "\"日本\""};
// JSON null, booleans, arrays and objects; objects have no counterpart among the literals.
inline const Pool kOtherParams = {"null",     "true",      "false", "[1,2]",
                                  "[\"x\"]", "{\"a\":1}", "[1.0]", "{}"};

// Deterministic source of every choice in the corpus, and holder of the per-statement state
// (parameters, order flag, varying columns, name counter) that take() packs up and resets. Every
// generator function draws from the same Gen, so adding or removing one draw anywhere changes
// every statement generated after it.
class Gen {
 public:
  // The seed is only the starting counter: the same seed gives the same sequence of draws.
  explicit Gen(uint64_t seed) : state_(seed) {}

  // Advances the counter by a fixed step, then mixes it through two xor-shift-and-multiply rounds
  // and a final xor-shift; the output depends only on the counter.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Returns 0..n-1 as the output modulo n; n must be at least 1, which holds for every pool and
  // range passed in here.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // True with pct percent odds, since below(100) is 0..99: chance(0) is never true and chance(100)
  // always is. Each call uses one draw either way.
  bool chance(int pct) { return below(100) < static_cast<size_t>(pct); }
  // Uniform pick; the pointer returned is the pool's own entry, which points at a string literal.
  const char* pick(const Pool& pool) { return pool[below(pool.size())]; }
  // Same for a braced list written at the call site, indexed through a pointer to the list's first
  // element.
  const char* pick(std::initializer_list<const char*> pool) {
    return pool.begin()[below(pool.size())];
  }
  // Inclusive on both ends: range(1, 3) is 1 + below(3), so it yields 1, 2 or 3.
  int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<size_t>(hi - lo + 1))); }

  // A parameter holding the value, or now and then the number of one
  // already bound to an equal value.
  std::string param(Json v) {
    // Earlier parameters are compared by their dumped text; each equal one gets a coin flip to be
    // reused, so with several equal entries the earliest is the likeliest.
    for (size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].dump() == v.dump() && chance(50)) return "$" + std::to_string(i + 1);
    }
    // Otherwise the value is appended and named by its 1-based position: the third value bound
    // becomes $3.
    params_.push_back(std::move(v));
    return "$" + std::to_string(params_.size());
  }
  // The pools hold only well-formed JSON texts, so the parse result is dereferenced directly.
  std::string param_json(const char* text) { return param(*Json::parse(text)); }

  // Marks the statement's rows as depending on listing order; the flag stays set until take().
  void order_bound() { order_free_ = false; }
  // Records a column to compare by kind only and returns the name unchanged, so callers can splice
  // it straight into the SQL.
  std::string varying(const std::string& column) {
    varying_.push_back(column);
    return column;
  }
  // One counter serves every prefix: c1, then v2, then a3. take() resets it, so each statement's
  // names start again at 1.
  std::string fresh(const char* prefix) { return prefix + std::to_string(++names_); }

  // Moves the collected state into the query, then resets it so the next statement starts empty.
  CorpusQuery take(std::string sql) {
    CorpusQuery q{std::move(sql), std::move(params_), order_free_, std::move(varying_)};
    // Cleared explicitly because a moved-from vector is only valid, not guaranteed empty.
    params_.clear();
    varying_.clear();
    order_free_ = true;
    names_ = 0;
    return q;
  }

 private:
  // The only state carried from one statement to the next.
  uint64_t state_;
  // Values bound so far in the current statement; index i is $i+1.
  std::vector<Json> params_;
  std::vector<std::string> varying_;
  // Copied into CorpusQuery::order_free by take().
  bool order_free_ = true;
  // Last number fresh() handed out in this statement.
  int names_ = 0;
};

// ---- values ------------------------------------------------------------------

inline std::string num(Gen& g) { return g.chance(65) ? g.pick(kNumLits) : g.param_json(g.pick(kNumParams)); }
// Like num: a literal 65% of the time, otherwise a new or reused parameter from kStrParams.
inline std::string str(Gen& g) { return g.chance(65) ? g.pick(kStrLits) : g.param_json(g.pick(kStrParams)); }
inline std::string other(Gen& g) {
  return g.chance(65) ? g.pick(kOtherLits) : g.param_json(g.pick(kOtherParams));
}
// One draw of 20 picks the kind: 0..8 (45%) a number, 9..15 (35%) a string, 16..19 (20%) null, a
// boolean, an array or an object.
inline std::string value(Gen& g) {
  const size_t k = g.below(20);
  return k < 9 ? num(g) : k < 16 ? str(g) : other(g);
}
// A value for an order comparison: mostly a number.
inline std::string order_value(Gen& g) { return g.chance(88) ? num(g) : value(g); }
// The number is drawn first, then written inline (70%) or bound as an integer parameter, so LIMIT
// counts, depths and radii also come as $n.
inline std::string count(Gen& g, int lo, int hi) {
  const int n = g.range(lo, hi);
  return g.chance(70) ? std::to_string(n) : g.param(Json(n));
}
// Quotes the text inline with no escaping; none of the texts passed in holds a single quote.
inline std::string text_or_param(Gen& g, const char* text) {
  return g.chance(70) ? std::string("'") + text + "'" : g.param(Json(text));
}
// Inline vectors all have three components, while the parameter pool also holds a two-component
// one.
inline std::string query_vector(Gen& g) {
  static const Pool kVectors = {"[1, 0, 0]", "[0.6, 0.8, 0]", "[0, 0, 1]", "[-0.5, 0.5, 0.2]"};
  static const Pool kVectorParams = {"[1.0,0.0,0.0]", "[0.1,0.9,0.2]", "[0.3,0.3,0.3]",
                                     "[1.0,2.0]"};
  return g.chance(50) ? g.pick(kVectors) : g.param_json(g.pick(kVectorParams));
}
// Both spellings of inequality are in the list, each drawn as often as any other operator.
inline const char* cmp_op(Gen& g) { return g.pick({"=", "!=", "<>", "<", ">", "<=", ">="}); }
// Only =, != and <> count as equality; every other operator takes an ordering value.
inline bool is_order_op(const std::string& op) { return op != "=" && op != "!=" && op != "<>"; }

// `op value` with a value that suits the operator most of the time.
inline std::string comparison(Gen& g) {
  // The operator is drawn first and decides the value: an ordering operator gets order_value (88%
  // a number), equality gets a value of any kind.
  std::string op = cmp_op(g);
  return op + " " + (is_order_op(op) ? order_value(g) : value(g));
}

// ---- plain SELECT ------------------------------------------------------------

struct Table {
  // Written after FROM as it stands, so kAll's name gives FROM ALL.
  const char* name;
  Pool fields;       // members a condition or an item reads
  bool text_indexes; // bm25 (body), search, spatial, hnsw (emb)
};

// The only table with text_indexes set; its fields include JSON paths with -> and ->>, a quoted
// non-ASCII name and _key.
inline const Table kP = {"p",
                         {"n", "m", "x", "s", "b", "z", "tags", "o", "d", "name", "body",
                          "_key", "\"ü\"", "o->'a'", "o->>'a'", "o->'b'->>'c'", "o->'a'->'b'"},
                         true};
// q's fields include JSON paths into j.
inline const Table kQ = {"q", {"i", "r", "t", "j", "ts", "_key", "j->'k'", "j->>'k'"}, false};
inline const Table kE = {"e", {"a", "t", "_key"}, false};
// Fields read across tables through FROM ALL.
inline const Table kAll = {"ALL", {"n", "m", "s", "i", "t", "_key", "name"}, false};

// Fields whose values tie as numbers in another spelling (1 and 1.0) or add
// up in floats: an extreme, a sum, a group key or a DISTINCT over them hangs
// on the order rows come in.
inline bool ties_by_order(const std::string& f) {
  // A text test: any field starting with n (n, name), x, r, i, any JSON path, and member reads
  // containing .n, .x or .w. Since find is a substring search, "b.name" matches through ".n" and
  // "a.m + r1.w" through ".w".
  return f.find('n') == 0 || f == "x" || f == "r" || f == "i" || f.find("->") != std::string::npos ||
         f.find(".n") != std::string::npos || f.find(".x") != std::string::npos ||
         f.find(".w") != std::string::npos;
}

inline std::string plain_cond(Gen& g, const Table& t, int depth);

// Eight spatial shapes over geometry, drawn uniformly; the default case takes draw 7.
inline std::string spatial_cond(Gen& g) {
  switch (g.below(8)) {
    // POINT takes a literal or a parameter for its x, so a $n can sit inside a geometry.
    case 0: return "ST_DWITHIN(geometry, POINT(" + num(g) + " 0), " + count(g, 1, 900) + ")";
    case 1: return "ST_DISTANCE(geometry, POINT(1 1), " + count(g, 50, 900) + ")";
    case 2: return "ST_CONTAINS(geometry, POINT(5 5))";
    case 3: return "ST_CONTAINS(geometry, POLYGON((1 1, 2 1, 2 2, 1 2, 1 1)))";
    case 4: return "ST_WITHIN(geometry, POLYGON((-2 -2, 20 -2, 20 20, -2 20, -2 -2)))";
    case 5: return "ST_INTERSECTS(geometry, POLYGON((0.5 0.5, 5 0.5, 5 5, 0.5 5, 0.5 0.5)))";
    case 6: return "ST_AREA(geometry, " + count(g, 1, 200000) + ")";
    default: return "ST_LENGTH(geometry, " + count(g, 1, 900) + ")";
  }
}

// Builds one condition on table t from a drawn field and a drawn kind. The kind draw is below(100)
// for tables with text indexes and below(74) otherwise, so the BM25, SEARCH, spatial and vector
// forms (74..99) are only ever generated for p.
inline std::string plain_leaf(Gen& g, const Table& t) {
  const std::string f = g.pick(t.fields);
  const size_t k = g.below(t.text_indexes ? 100 : 74);
  // 0..29: a plain comparison, the most common leaf.
  if (k < 30) return f + " " + comparison(g);
  if (k < 34) return f + " BETWEEN " + num(g) + " AND " + num(g);
  // 34..41: IN or NOT IN over a list of 1 to 4 values of mixed kinds.
  if (k < 42) {
    std::string list;
    // range(1, 4) fixes the count once; the separator is left off only before the first value.
    for (int i = g.range(1, 4); i > 0; --i) list += (list.empty() ? "" : ", ") + value(g);
    return f + (g.chance(30) ? " NOT IN (" : " IN (") + list + ")";
  }
  if (k < 49) {
    static const Pool kPatterns = {"o", "A%L", "B_b", " Cy ", "qu%ck", "", "%", "é", "a%b",
                                   "FOX", "ob"};
    // LIKE and ILIKE share one pattern pool, which holds the empty pattern and a lone %.
    return f + (g.chance(50) ? " LIKE " : " ILIKE ") + text_or_param(g, g.pick(kPatterns));
  }
  if (k < 55) {
    // The = NULL and != NULL forms are drawn as often as the IS forms.
    static const Pool kNulls = {" IS NULL", " IS NOT NULL", " = NULL", " != NULL"};
    return f + g.pick(kNulls);
  }
  if (k < 60) {
    // @> against one value, against a two-value array, or against a bound JSON value that may be
    // [].
    if (g.chance(40)) return f + " @> " + value(g);
    if (g.chance(50)) return f + " @> [" + value(g) + ", " + value(g) + "]";
    return f + " @> " + g.param_json(g.pick({"[\"x\",\"y\"]", "[1]", "\"x\"", "[]"}));
  }
  if (k < 64) {
    // ANY over a bound value that may be a string instead of an array, or over an inline two-value
    // array.
    if (g.chance(40)) return f + " = ANY(" + g.param_json(g.pick({"[1,\"a\"]", "[2.5]", "\"B\"", "[]"})) + ")";
    return f + " = ANY([" + value(g) + ", " + value(g) + "])";
  }
  if (k < 68) {
    static const Pool kDateFns = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "QUARTER", "DOW"};
    if (g.chance(25)) {
      // The truncated d is compared with a timestamp text, inline or bound.
      return "DATE_TRUNC(" + text_or_param(g, g.pick({"month", "day", "year", "week"})) +
             ", d) = " + text_or_param(g, g.pick({"2024-03-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00"}));
    }
    return std::string(g.pick(kDateFns)) + "(d) " + comparison(g);
  }
  if (k < 72) {
    // _key tests with quoted literals, an _id test with a collection/key text, or a bound bare
    // key.
    static const Pool kKeys = {"'k00'", "'k01'", "'k19'", "'k19x'", "'a'", "'zz'"};
    switch (g.below(4)) {
      case 0: return std::string("_key = ") + g.pick(kKeys);
      case 1: return std::string("_key IN (") + g.pick(kKeys) + ", " + g.pick(kKeys) + ")";
      case 2: return std::string("_id = ") + text_or_param(g, g.pick({"p/k02", "q/b", "p/k19"}));
      // The key is bound as a JSON string, without the quotes kKeys carries.
      default: return "_key = " + g.param(Json(g.pick({"k03", "b", "k19x"})));
    }
  }
  // 72..73: timestamps against NOW(), the last kinds that tables without text indexes can reach.
  if (k < 74) return g.chance(50) ? "_created_unix <= NOW()" : "_updated_unix > NOW()";
  // The indexed forms of "p" and FROM ALL's cousins.
  if (k < 79) {
    // 74..78: a BM25 threshold on body, reachable only for p.
    return "BM25(body, " + text_or_param(g, g.pick({"fox", "quick", "QUICK brown", "zebra"})) +
           (g.chance(50) ? ") > " : ") >= ") + g.pick({"0", "0.5", "1", "0.0"});
  }
  if (k < 84) return "SEARCH(" + text_or_param(g, g.pick({"fox", "quick brown", "quack", "foxs", "Ada"})) + ")";
  if (k < 94) return spatial_cond(g);
  return "VECTOR_NEAR(emb, " + query_vector(g) + ", " + count(g, 1, 4) + ")";
}

// Wraps leaves in NOT and OR down to depth 2: at depth 0 or 1, draws 0..5 negate a nested
// condition, 6..8 negate a leaf, 9..14 OR two nested ones. Every other draw, and every draw at
// depth 2, gives a leaf, so nesting stops there.
inline std::string plain_cond(Gen& g, const Table& t, int depth) {
  const size_t k = g.below(100);
  if (depth < 2 && k < 6) return "NOT (" + plain_cond(g, t, depth + 1) + ")";
  if (depth < 2 && k < 9) return "NOT " + plain_leaf(g, t);
  if (depth < 2 && k < 15) {
    return "(" + plain_cond(g, t, depth + 1) + " OR " + plain_cond(g, t, depth + 1) + ")";
  }
  return plain_leaf(g, t);
}

// 20% no WHERE; otherwise 1 condition (55%), else 2 (75% of the rest) or 3. Because n > 1 is
// tested first, a single condition uses no draw for the OR choice.
inline std::string plain_where(Gen& g, const Table& t) {
  if (g.chance(20)) return "";
  std::string w;
  const int n = g.chance(55) ? 1 : g.chance(75) ? 2 : 3;
  const bool ors = n > 1 && g.chance(12);
  // With several conditions, one choice joins them all with OR (12%) or all with AND.
  for (int i = 0; i < n; ++i) {
    if (i) w += ors ? " OR " : " AND ";
    w += plain_cond(g, t, 0);
  }
  return " WHERE " + w;
}

// An AS cN pct percent of the time; each alias drawn uses up a number from fresh().
inline std::string alias(Gen& g, int pct) { return g.chance(pct) ? " AS " + g.fresh("c") : ""; }

// One function item. A JSON-path field is swapped for s first; the date-part case spans two draws
// and the default repeats UPPER/LENGTH, so those forms come up twice as often as the rest.
inline std::string function_item(Gen& g, const Table& t) {
  const std::string f = g.pick(t.fields);
  const std::string plain = f.find("->") == std::string::npos ? f : "s";
  switch (g.below(14)) {
    case 0: return std::string(g.pick({"LENGTH", "LEN", "LOWER", "UPPER"})) + "(" + plain + ")";
    case 1: return std::string(g.pick({"TRIM", "LTRIM", "RTRIM"})) + "(" + plain + ")";
    case 2: return "CONCAT(" + plain + ", " + text_or_param(g, g.pick({"!", "", "é"})) + ")";
    case 3: return "REPLACE(" + plain + ", 'a', " + text_or_param(g, g.pick({"A", "", "ä"})) + ")";
    case 4: return "SUBSTRING(" + plain + ", " + count(g, 0, 3) + ", " + count(g, 0, 4) + ")";
    case 5:
    case 6:
      return std::string(g.pick({"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "QUARTER",
                                 "DOW"})) +
             "(" + g.pick({"d", "_created_unix", "ts", "s"}) + ")";
    case 7: return "DATE_TRUNC(" + text_or_param(g, g.pick({"month", "hour", "quarter", "week"})) + ", " + g.pick({"d", "ts"}) + ")";
    case 8: return "JSON_ARRAY_LENGTH(" + std::string(g.pick({"tags", "o", "j", "s"})) + ")";
    // Unlike UUIDV4 in volatile_item, this item is not registered with varying().
    case 9: return "UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', " + text_or_param(g, g.pick({"x", "é"})) + ")";
    case 10: return "ST_ASGEOJSON(" + std::string(g.pick({"geometry", "tags", "o", "n"})) + ")";
    case 11: return "ST_CENTROID(" + std::string(g.pick({"geometry", "name"})) + ")";
    default: return std::string(g.pick({"UPPER", "LENGTH"})) + "(" + plain + ")";
  }
}

// One or two WHEN arms over plain fields (a JSON path becomes m), with THEN values of mixed kinds
// and an ELSE 60% of the time.
inline std::string plain_case(Gen& g, const Table& t) {
  std::string c = "CASE";
  for (int i = g.range(1, 2); i > 0; --i) {
    std::string f = g.pick(t.fields);
    if (f.find("->") != std::string::npos) f = "m";
    c += " WHEN " + f + " " + g.pick({"=", "!=", "<", ">=", "ILIKE"}) + " " + value(g) +
         " THEN " + g.pick({"'yes'", "1", "2.5", "NULL", "TRUE"});
  }
  if (g.chance(60)) c += std::string(" ELSE ") + g.pick({"'no'", "0", "-0.0", "9007199254740993"});
  return c + " END";
}

// 25% a bound string parameter, otherwise one of eleven literals of every kind.
inline std::string literal_item(Gen& g) {
  if (g.chance(25)) return g.param_json(g.pick(kStrParams));
  return g.pick({"7", "7.0", "'lit'", "NULL", "TRUE", "FALSE", "1e-05", "-2.5E+3",
                 "9007199254740993", "'日本'", "0"});
}

// Always aliased with a fresh vN name registered as varying; plain_rows relies on that leading v
// to keep these columns out of ORDER BY.
inline std::string volatile_item(Gen& g) {
  const std::string fn = g.pick({"NOW()", "UUIDV4()", "AGE_DAYS(d)", "AGE_HOURS(_created_unix)"});
  return fn + " AS " + g.varying(g.fresh("v"));
}

// below(8) when ordering and below(7) otherwise, so the default form with a distance operator such
// as emb <=> vector appears only in ORDER BY.
inline std::string score_fn(Gen& g, bool order) {
  switch (g.below(order ? 8 : 7)) {
    case 0: return "BM25(body, " + text_or_param(g, g.pick({"fox", "quick", "brown dog"})) + ")";
    case 1: return "BM25_NORM(body, 'quick', " + count(g, 1, 3) + ")";
    case 2: return std::string(g.pick({"VECTOR_COSINE", "VECTOR_L2", "VECTOR_DOT", "VECTOR_L1"})) + "(emb, " + query_vector(g) + ")";
    case 3: return "SEARCH_SCORE(" + text_or_param(g, g.pick({"fox", "quick brown"})) + ")";
    case 4: return "ST_DISTANCE_KM(geometry, POINT(" + num(g) + " 1))";
    case 5: return "BM25(body, 'fox') + 1";
    case 6: return "VECTOR_L2(emb, [1, 0, 0]) * 2";
    default: return "emb " + std::string(g.pick({"<=>", "<->", "<#>", "<+>"})) + " " + query_vector(g);
  }
}

// Out of 100: 35 a bare field, 20 a function, 10 a CASE, 13 a literal, 5 a varying item; the last
// 17 give score items on p but a bare, unaliased field on other tables.
inline std::string row_item(Gen& g, const Table& t) {
  const size_t k = g.below(100);
  if (k < 35) return std::string(g.pick(t.fields)) + alias(g, 30);
  if (k < 55) return function_item(g, t) + alias(g, 55);
  if (k < 65) return plain_case(g, t) + alias(g, 70);
  if (k < 78) return literal_item(g) + alias(g, 50);
  if (k < 83) return volatile_item(g);
  if (!t.text_indexes) return std::string(g.pick(t.fields));
  if (k < 88) return "BM25(body, " + text_or_param(g, g.pick({"fox", "quick"})) + ")";
  return score_fn(g, false) + " AS " + g.fresh("s");
}

// read, when given, receives the field aggregated; a JSON path becomes the table's first field.
// Three of seven draws are COUNT forms; the other four take SUM, AVG, MIN or MAX and mark the
// statement order-bound when the field ties_by_order.
inline std::string aggregate(Gen& g, const Table& t, std::string* read = nullptr) {
  std::string f = g.pick(t.fields);
  if (f.find("->") != std::string::npos) f = t.fields.front();
  if (read) *read = f;
  switch (g.below(7)) {
    case 0: return "COUNT(*)";
    case 1: return "COUNT(" + f + ")";
    case 2: return "COUNT(DISTINCT " + f + ")";
    default: {
      const std::string fn = g.pick({"SUM", "AVG", "MIN", "MAX"});
      if (ties_by_order(f)) g.order_bound();
      return fn + "(" + f + ")";
    }
  }
}

// LIMIT at pct percent and OFFSET at pct/2 in integer math (25 gives 12); either one marks the
// statement order-bound.
inline std::string limit_offset(Gen& g, int pct) {
  std::string s;
  if (g.chance(pct)) s += " LIMIT " + count(g, 0, 6);
  if (g.chance(pct / 2)) s += " OFFSET " + count(g, 0, 4);
  if (!s.empty()) g.order_bound();
  return s;
}

// FROM ALL lists the nodes in the order of a hash table, which differs from
// process to process: its rows are ordered by _key, and it makes no
// aggregate (whose "first row" or float sum would follow that order).
inline const Table& plain_table(Gen& g, bool all) {
  // Of 100: 0..74 p, 75..87 q, 88..93 ALL when allowed and e otherwise, 94..99 e, so without ALL e
  // takes 12%.
  const size_t k = g.below(100);
  return k < 75 ? kP : k < 88 ? kQ : k < 94 && all ? kAll : kE;
}

// One or two keys from names, each with an optional direction; the comma goes after every key but
// the last.
inline std::string order_fields(Gen& g, const std::vector<std::string>& names) {
  std::string s = " ORDER BY ";
  for (int i = g.range(1, 2); i > 0; --i) {
    s += names[g.below(names.size())] + g.pick({"", " ASC", " DESC"});
    if (i > 1) s += ", ";
  }
  return s;
}

// Plain row SELECT: items, table and WHERE, an optional ORDER BY (always by _key for ALL), then
// LIMIT/OFFSET.
inline CorpusQuery plain_rows(Gen& g) {
  const Table& t = plain_table(g, true);
  std::string items;
  // Candidate sort keys; aliases drawn below are appended as they appear.
  std::vector<std::string> order_names = {"_key", "m", "s", "name", "n"};
  const bool distinct = g.chance(12);
  // SELECT * only without DISTINCT; on p it may add a score column named sc.
  if (!distinct && g.chance(8)) {
    items = "*";
    if (t.text_indexes && g.chance(50)) items += ", " + score_fn(g, false) + " AS sc";
  } else {
    for (int i = g.range(1, 3); i > 0; --i) {
      std::string item = row_item(g, t);
      // Columns that vary by run give no order.
      if (const size_t as = item.rfind(" AS "); as != std::string::npos && item[as + 4] != 'v') {
        order_names.push_back(item.substr(as + 4));
      }
      items += (items.empty() ? "" : ", ") + item;
    }
  }
  // A DISTINCT row statement is marked order-bound in every case.
  if (distinct) g.order_bound();
  std::string sql = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + items + " FROM " +
                    t.name + plain_where(g, t);
  if (&t == &kAll) {
    sql += std::string(" ORDER BY _key") + g.pick({"", " DESC"});
  } else if (g.chance(45)) {
    // Ordering by a score only on p, the one table with the indexes score_fn reads.
    if (t.text_indexes && g.chance(30)) {
      sql += " ORDER BY " + score_fn(g, true) + g.pick({"", " ASC", " DESC"});
    } else {
      sql += order_fields(g, order_names);
    }
  }
  // limit_offset is drawn last, so its order_bound call still comes before take().
  return g.take(sql + limit_offset(g, 30));
}

// Aggregates only, over p, q or e (never ALL), with one chance of an extra non-aggregate item.
inline CorpusQuery plain_aggregate(Gen& g) {
  const Table& t = plain_table(g, false);
  std::string items;
  for (int i = g.range(1, 3); i > 0; --i) items += (items.empty() ? "" : ", ") + aggregate(g, t) + alias(g, 60);
  if (g.chance(35)) {
    const size_t k = g.below(3);
    if (k == 0) items += ", " + literal_item(g) + " AS lit";
    // A CASE or a bare field beside aggregates shows one row's value, so both mark the statement
    // order-bound; a literal does not.
    if (k == 1) {
      items += ", " + plain_case(g, t) + " AS cs";
      g.order_bound();
    }
    if (k == 2) {
      items += std::string(", ") + g.pick(t.fields);
      g.order_bound();
    }
  }
  return g.take("SELECT " + items + " FROM " + t.name + plain_where(g, t) + limit_offset(g, 10));
}

// Grouped SELECT: a key, b as an optional second key on p, one or two aggregates named aN,
// optional extras, then HAVING, ORDER BY and LIMIT/OFFSET.
inline CorpusQuery plain_grouped(Gen& g) {
  const Table& t = g.chance(80) ? kP : kQ;
  std::string key, items;
  std::vector<std::string> names;
  // 20%: group by the alias k of an expression, YEAR(d) on p or UPPER(t) on q.
  if (g.chance(20)) {
    key = "k";
    items = (&t == &kP ? std::string("YEAR(d)") : std::string("UPPER(t)")) + " AS k";
  } else {
    key = t.name == std::string("p") ? g.pick({"m", "s", "b", "z", "n", "tags"})
                                     : g.pick({"i", "t", "ts"});
    items = g.chance(25) ? key + " AS gk" : key;
    // A key that ties_by_order (n or i) or tags marks the statement order-bound.
    if (ties_by_order(key) || key == "tags") g.order_bound();
  }
  // names[0] is the key and names[1] always the first aggregate, since at least one follows.
  names.push_back(key);
  std::string group = " GROUP BY " + key;
  // b is added both as an item and as a group key, on p only.
  if (g.chance(15) && &t == &kP) {
    items += ", b";
    group += ", b";
  }
  for (int i = g.range(1, 2); i > 0; --i) {
    const std::string name = g.fresh("a");
    items += ", " + aggregate(g, t) + " AS " + name;
    names.push_back(name);
  }
  if (g.chance(20)) items += ", " + literal_item(g) + " AS lit";
  if (g.chance(10)) {
    items += ", " + function_item(g, t) + " AS fx";
    g.order_bound();
  }
  std::string sql = "SELECT " + std::string(g.chance(8) ? "DISTINCT " : "") + items + " FROM " +
                    t.name + plain_where(g, t) + group;
  if (g.chance(35)) {
    if (g.chance(50)) {
      // HAVING compares the first aggregate with a value, or COUNT(*) with 0..2, or the key with a
      // value plus an optional OR on the first aggregate.
      sql += " HAVING " + names[1] + " " + comparison(g);
    } else if (g.chance(50)) {
      sql += " HAVING COUNT(*) " + std::string(g.pick({">", ">=", "=", "!="})) + " " + count(g, 0, 2);
    } else {
      sql += " HAVING " + key + " " + comparison(g) + (g.chance(30) ? " OR " + names[1] + " > 0" : "");
    }
  }
  if (g.chance(50)) sql += order_fields(g, names);
  return g.take(sql + limit_offset(g, 25));
}

// ---- MATCH -------------------------------------------------------------------

struct Pattern {
  // The text after FROM MATCH, for example (a:p)-[r1:knows*1..2]->(b:p).
  std::string text;
  std::vector<std::string> nodes;  // bound node variables
  std::vector<std::string> edges;  // bound edge variables
  std::vector<std::string> depth_edges;  // edge variables of depth ranges
};

// Members read through a node variable in MATCH conditions, items and ORDER BY.
inline const Pool kNodeFields = {"n", "m", "x", "s", "b", "z", "name", "tags", "o", "_key", "body"};

// One or two entries such as {m: 2, s: 'a'}; the same key may be drawn twice.
inline std::string prop_map(Gen& g) {
  std::string m = "{";
  for (int i = g.range(1, 2); i > 0; --i) {
    m += std::string(g.pick({"m", "s", "n", "b"})) + ": " + value(g);
    if (i > 1) m += ", ";
  }
  return m + "}";
}

// Draws a start, then 0..max_hops hops. Only a, b, c and d bind nodes, and rN binds the edge of
// hop N. The first destination is first_dest; later ones index kDests by hop number, so max_hops
// must not exceed 3.
inline Pattern pattern(Gen& g, int max_hops, const char* first_dest = "b") {
  Pattern p;
  const size_t k = g.below(100);
  // Starts out of 100: 50 (a:p), 8 with a property map, 8 with a _key map, 6 a literal id, 4 a
  // bound id, 6 (), 6 (:p), 6 (a), 6 a on q or e.
  if (k < 50) {
    p.text = "(a:p)";
  } else if (k < 58) {
    p.text = "(a:p " + prop_map(g) + ")";
  } else if (k < 66) {
    p.text = "(a:p {_key: " + (g.chance(60) ? std::string(g.pick({"'k00'", "'k03'", "'k19x'", "'zz'"}))
                                             : g.param(Json(g.pick({"k01", "k12"})))) + "})";
  } else if (k < 72) {
    p.text = "('p/k0" + std::to_string(g.range(0, 5)) + "')";
  } else if (k < 76) {
    p.text = "(" + g.param(Json(g.pick({"p/k00", "p/k06", "q/a"}))) + ")";
  } else if (k < 82) {
    p.text = "()";
  } else if (k < 88) {
    p.text = "(:p)";
  } else if (k < 94) {
    p.text = "(a)";
  } else {
    p.text = std::string("(a:") + g.pick({"q", "e"}) + ")";
  }
  // Only starts that name a bind it; ids, () and (:p) bind nothing.
  if (p.text.starts_with("(a")) p.nodes.push_back("a");
  static const char* const kDests[] = {"b", "c", "d"};
  const int hops = g.range(0, max_hops);
  for (int h = 0; h < hops; ++h) {
    // 25% of hops point backward.
    const bool back = g.chance(25);
    std::string br;
    if (g.chance(25)) {
      const std::string ev = std::string("r") + std::to_string(h + 1);
      br += ev;
      p.edges.push_back(ev);
    }
    const size_t tk = g.below(10);
    // Type: 50% knows, 20% likes, 10% cites, 20% none.
    br += tk < 5 ? ":knows" : tk < 7 ? ":likes" : tk < 8 ? ":cites" : "";
    const size_t dk = g.below(100);
    bool ranged = true;
    // 60% a single edge; the other depths never start at 0, and the bound form always binds 1 as
    // its lower end.
    if (dk < 60) {
      ranged = false;
    } else if (dk < 64) {
      br += "*1";
    } else if (dk < 68) {
      br += "*2";
    } else if (dk < 84) {
      br += "*1..2";
    } else if (dk < 92) {
      br += "*1..3";
    } else if (dk < 96) {
      br += "*2..3";
    } else {
      br += "*" + g.param(Json(1)) + ".." + g.param(Json(g.range(1, 2)));
    }
    // An edge counts as a depth edge only when it is ranged and its variable was bound on this
    // same hop, not on an earlier one.
    if (ranged && !p.edges.empty() && p.edges.back() == std::string("r") + std::to_string(h + 1)) {
      p.depth_edges.push_back(p.edges.back());
    }
    std::string dest;
    // 15% of destinations stay anonymous and bind nothing.
    if (g.chance(85)) {
      dest = h == 0 ? first_dest : kDests[h];
      p.nodes.push_back(dest);
    }
    const size_t lk = g.below(100);
    // Labels: 30% :p, 3% :q, so an anonymous destination becomes (:p), (:q) or ().
    if (lk < 30) dest += ":p";
    else if (lk < 33) dest += ":q";
    // A property map follows only a named variable; a leading ':' means a bare label.
    if (!dest.empty() && dest[0] != ':' && g.chance(10)) dest += " " + prop_map(g);
    // A backward hop reads <-[r1:knows]-(b), a forward one -[r1:knows]->(b).
    p.text += (back ? "<-[" : "-[") + br + (back ? "]-(" : "]->(") + dest + ")";
  }
  return p;
}

// Needs at least one node variable, which match_where checks. Draws 0..9 test an edge variable
// when one is bound; otherwise they fall through to the BM25 form.
inline std::string match_leaf(Gen& g, const Pattern& p) {
  const size_t k = g.below(100);
  if (k < 10 && !p.edges.empty()) {
    const std::string ev = p.edges[g.below(p.edges.size())];
    // w appears twice in the list, so half of these draws read it.
    return ev + "." + g.pick({"w", "v", "w", "_depth"}) + " " + comparison(g);
  }
  // BM25 on the last bound node, with the variable prefix left off 30% of the time.
  if (k < 14) return std::string("BM25(") + (g.chance(70) ? p.nodes.back() + "." : "") + "body, " +
                     text_or_param(g, g.pick({"fox", "quick"})) + ") " +
                     g.pick({">", ">=", "<", "=", "!=", "<="}) + " " + g.pick({"0", "0.5", "1"});
  if (k < 17) return "ST_DWITHIN(" + p.nodes.back() + ".geometry, POINT(0 0), " + count(g, 1, 600) + ")";
  const std::string v = p.nodes[g.below(p.nodes.size())];
  if (k < 22) return v + "._key = " + text_or_param(g, g.pick({"k00", "k01", "k19x", "k05"}));
  const std::string f = g.pick(kNodeFields);
  if (k < 30) return v + "." + f + " ILIKE " + str(g);
  return v + "." + f + " " + comparison(g);
}

// No WHERE when nothing is bound or 40% of the time; otherwise one to three leaves joined by AND.
inline std::string match_where(Gen& g, const Pattern& p) {
  if (p.nodes.empty() || g.chance(40)) return "";
  std::string w;
  for (int i = g.range(1, 3); i > 0; --i) w += (w.empty() ? "" : " AND ") + match_leaf(g, p);
  return " WHERE " + w;
}

// A member of one node, optionally with an arithmetic operand (bracketed half the time), plus the
// first edge's w 25% of the time when edges are bound.
inline std::string math(Gen& g, const Pattern& p) {
  const std::string v = p.nodes[g.below(p.nodes.size())];
  std::string e = v + "." + g.pick({"m", "m", "n", "x", "s"});
  if (g.chance(40)) {
    const std::string op = g.pick({" + ", " * ", " - ", " / "});
    // The right operand is 2, 0.5, 0 or a bound 3.
    const std::string rhs = g.chance(60) ? std::string(g.pick({"2", "0.5", "0"})) : g.param(Json(3));
    e = g.chance(50) ? e + op + rhs : "(" + e + op + rhs + ")";
  }
  if (!p.edges.empty() && g.chance(25)) e += " + " + p.edges.front() + ".w";
  return e;
}

// Like plain_case, with a single WHEN on a node member.
inline std::string match_case(Gen& g, const Pattern& p) {
  const std::string v = p.nodes[g.below(p.nodes.size())];
  std::string c = "CASE WHEN " + v + "." + g.pick(kNodeFields) + " " +
                  g.pick({"=", "!=", "<", ">=", "ILIKE"}) + " " + value(g) + " THEN " +
                  g.pick({"'yes'", "1", "NULL", "2.5"});
  if (g.chance(60)) c += std::string(" ELSE ") + g.pick({"'no'", "0", "-0.0"});
  return c + " END";
}

// Returns one item and records in cols the name an ORDER BY could use: the alias, or else the item
// text itself. v.* and varying items are not recorded.
inline std::string match_row_item(Gen& g, const Pattern& p, std::vector<std::string>& cols) {
  const std::string v = p.nodes[g.below(p.nodes.size())];
  const size_t k = g.below(100);
  std::string item;
  if (k < 45) item = v + "." + g.pick(kNodeFields);
  else if (k < 52) item = v;
  else if (k < 56) item = v + ".*";
  else if (k < 64) item = match_case(g, p);
  else if (k < 74) item = literal_item(g);
  else if (k < 80) item = "JSON_ARRAY_LENGTH(" + v + ".tags)";
  else if (k < 84) {
    const std::string fn = g.chance(50) ? std::string("NOW()") : "AGE_DAYS(" + v + ".d)";
    return fn + " AS " + g.varying(g.fresh("v"));
  } else if (k < 92 && !p.depth_edges.empty()) {
    item = std::string(g.pick({"PATH_SUM", "PATH_AVG", "PATH_MIN", "PATH_MAX", "PATH_PRODUCT",
                               "PATH_FIRST", "PATH_LAST"})) +
           "(" + p.depth_edges.front() + ".w)";
  } else if (!p.edges.empty()) {
    // Otherwise an edge variable or its w or v, with v.m as the last fallback.
    item = p.edges[g.below(p.edges.size())] + g.pick({"", ".w", ".v"});
  } else {
    item = v + ".m";
  }
  if (item == v + ".*") return item;
  std::string col = g.chance(45) ? g.fresh("c") : "";
  if (!col.empty()) item += " AS " + col;
  cols.push_back(col.empty() ? item : col);
  return item;
}

// COUNT(*) on two draws of eight, COUNT and COUNT DISTINCT on one each, SUM, AVG, MIN or MAX on
// the other four.
inline std::string match_aggregate(Gen& g, const Pattern& p) {
  const std::string v = p.nodes[g.below(p.nodes.size())];
  switch (g.below(8)) {
    case 0:
    case 1: return "COUNT(*)";
    case 2: return "COUNT(" + v + (g.chance(50) ? "." + std::string(g.pick(kNodeFields)) : "") + ")";
    case 3: return "COUNT(DISTINCT " + v + (g.chance(60) ? "." + std::string(g.pick(kNodeFields)) : "") + ")";
    default: {
      const std::string e = math(g, p);
      // Text tests for order dependence: a member that ties, a division, a bracket or a
      // multiplication marks the statement order-bound.
      if (ties_by_order(e) || e.find(" / ") != std::string::npos ||
          e.find('(') != std::string::npos || e.find(" * ") != std::string::npos) {
        g.order_bound();
      }
      return std::string(g.pick({"SUM", "AVG", "MIN", "MAX"})) + "(" + e + ")";
    }
  }
}

// 40% sorts by a recorded column if it is a plain name with no space or bracket, such as c1 or
// a.m; other draws, or such a column with a space or bracket, sort by a node member (below 75) or
// by a score function.
inline std::string match_order(Gen& g, const Pattern& p, const std::vector<std::string>& cols) {
  const size_t k = g.below(100);
  if (k < 40 && !cols.empty()) {
    const std::string c = cols[g.below(cols.size())];
    if (c.find(' ') == std::string::npos && c.find('(') == std::string::npos) {
      return " ORDER BY " + c + g.pick({"", " ASC", " DESC"});
    }
  }
  const std::string v = p.nodes[g.below(p.nodes.size())];
  if (k < 75) return " ORDER BY " + v + "." + g.pick(kNodeFields) + g.pick({"", " ASC", " DESC"});
  switch (g.below(5)) {
    case 0: return " ORDER BY BM25(" + v + ".body, " + text_or_param(g, g.pick({"fox", "quick"})) + ")" + g.pick({"", " DESC"});
    case 1: return " ORDER BY VECTOR_L2(" + v + ".emb, " + query_vector(g) + ")" + g.pick({"", " DESC"});
    case 2: return " ORDER BY VECTOR_COSINE(" + v + ".emb, [1, 0, 0]) DESC";
    case 3: return " ORDER BY BM25_NORM(" + v + ".body, 'quick', 1)";
    default: return " ORDER BY ST_DISTANCE_KM(" + v + ".geometry, POINT(0 0))" + g.pick({"", " DESC"});
  }
}

// LIMIT 0..5 pct percent of the time, marking the statement order-bound; a skipped LIMIT uses no
// draw of count.
inline std::string match_limit(Gen& g, int pct) {
  if (!g.chance(pct)) return "";
  g.order_bound();
  return " LIMIT " + count(g, 0, 5);
}

// One SELECT ... FROM MATCH (an arm of a UNION too).
inline std::string match_select(Gen& g, int max_hops) {
  // Builds one MATCH statement: binds a start when the pattern bound none, then picks rows (50%),
  // plain aggregates (25%) or grouped rows (25%).
  Pattern p = pattern(g, max_hops);
  if (p.nodes.empty()) {
    // Replaces the start up to its first ')' with (a:p): "()-[:knows]->(:p)" becomes
    // "(a:p)-[:knows]->(:p)", and a goes first in nodes.
    p.text = "(a:p)" + p.text.substr(p.text.find(')') + 1);
    p.nodes.insert(p.nodes.begin(), "a");
  }
  const std::string where = match_where(g, p);
  std::vector<std::string> cols;
  std::string items, tail;
  const size_t shape = g.below(100);
  bool distinct = false;
  if (shape < 50) {
    for (int i = g.range(1, 3); i > 0; --i) {
      std::string item = match_row_item(g, p, cols);
      if (!item.empty()) items += (items.empty() ? "" : ", ") + item;
    }
    if (items.empty()) items = p.nodes.front() + ".name";
    distinct = g.chance(15);
  } else if (shape < 75) {
    for (int i = g.range(1, 3); i > 0; --i) {
      const std::string col = g.fresh("n");
      // The alias is written 70% of the time, but its name goes into cols either way.
      items += (items.empty() ? "" : ", ") + match_aggregate(g, p) + (g.chance(70) ? " AS " + col : "");
      cols.push_back(col);
    }
    if (g.chance(25)) items += ", " + literal_item(g) + " AS lit";
    if (g.chance(10)) {
      items += ", " + p.nodes.front() + ".name";
      g.order_bound();
    }
  } else {
    // Grouped shape: one member key, optionally the last node's m as a second key, and one or two
    // aggregates.
    const std::string v = p.nodes[g.below(p.nodes.size())];
    const std::string f = g.pick({"m", "s", "b", "n", "name", "z"});
    // An n key ties by order.
    if (f == std::string("n")) g.order_bound();
    items = v + "." + f;
    cols.push_back(v + "." + f);
    tail = " GROUP BY " + v + "." + f;
    if (g.chance(25) && p.nodes.size() > 1) {
      items += ", " + p.nodes.back() + ".m";
      tail += ", " + p.nodes.back() + ".m";
    }
    for (int i = g.range(1, 2); i > 0; --i) {
      const std::string col = g.fresh("n");
      items += ", " + match_aggregate(g, p) + " AS " + col;
      cols.push_back(col);
    }
    if (g.chance(15)) items += ", NOW() AS " + g.varying(g.fresh("v"));
    distinct = g.chance(10);
  }
  if (distinct) g.order_bound();
  // WHERE comes before the GROUP BY in tail; ORDER BY and LIMIT follow.
  std::string sql = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + items +
                    " FROM MATCH " + p.text + where + tail;
  if (g.chance(40)) sql += match_order(g, p, cols);
  return sql + match_limit(g, 20);
}

inline CorpusQuery match_query(Gen& g) { return g.take(match_select(g, 3)); }

// A statement with WITH stages after a first pattern of one hop.
inline CorpusQuery with_query(Gen& g) {
  // {items} is filled only after the stage is drawn, once its flags are known.
  const std::string first = std::string("SELECT {items} FROM MATCH (a:p)-[") +
                            g.pick({":knows", ":likes", "", ":knows*1..2"}) + "]->(b)" +
                            (g.chance(30) ? " WHERE a.m " + comparison(g) : "");
  // Text following the first MATCH, and the items of the final SELECT.
  struct Stage {
    const char* text;
    const char* items;
    bool first_row = false;  // an item beside aggregates shows the first row's value
  };
  // {p1} and {p2} mark number slots; items starting with DISTINCT are moved to just after the
  // first SELECT.
  static const Stage kStages[] = {
      {" WITH b AS x, COUNT(*) AS k MATCH (x)-[:knows]->(c)", "x.name, k, c.name"},
      {" WITH b AS x, COUNT(*) AS k MATCH (x)-[:knows]->(c) GROUP BY c.m", "c.m, COUNT(*) AS n, SUM(k) AS t"},
      {" WITH b AS x, COUNT(*) AS k MATCH (x)<-[:knows]-(c) GROUP BY c.s", "c.s, MAX(k) AS hi, AVG(k) AS av"},
      {" WITH b MATCH (b)-[:likes]->(c)", "c.name, b.name AS bn"},
      {" WITH b.m AS v MATCH (y:p WHERE m = v)", "v, y.name"},
      {" WITH b.m + 1 AS v, a.name AS an MATCH (y:p WHERE m > v AND s != 'a')", "an, v, y._key"},
      {" WITH b AS x, SUM(b.m) AS t MATCH (x)<-[:knows]-(c) WHERE c.m < t", "x.name, t, c.m"},
      {" WITH b AS x, MAX(b.m) AS hi, MIN(b.m) AS lo, AVG(b.m) AS av MATCH (x)-[]->(c)", "hi, lo, av, c._key"},
      {" WITH b.s AS v MATCH (y:p WHERE s = v)", "v, y._key"},
      {" WITH b.s AS v MATCH (y:p) WHERE y.s = v", "v, COUNT(*) AS n", true},
      {" WITH b.m AS v MATCH (y:p) WHERE y.m >= v", "DISTINCT v, y.m"},
      {" WITH b.m * {p1} AS v MATCH (y:p WHERE m < {p2})", "v, y.name"},
      {" WITH b AS x MATCH (x)-[:knows]->(c) WITH c AS y, COUNT(*) AS k MATCH (y)-[:knows]->(d)", "y.name, k, d.name"},
      {" WITH b.n AS v MATCH (y:p WHERE n = v)", "v, y._key"},
      {" WITH b.name AS v MATCH ('p/k00')-[:knows]->(c)", "v, c.name"},
      {" WITH b AS x, COUNT(*) AS k MATCH (x)-[:knows]->(c) WHERE c.m > {p2}", "COUNT(*) AS n, SUM(k) AS t, NOW() AS nw"},
  };
  const Stage& st = kStages[g.below(std::size(kStages))];
  std::string text = st.text;
  for (const char* slot : {"{p1}", "{p2}"}) {
    // Each slot is 4 characters and gets a number or a parameter; only its first occurrence is
    // filled, and no stage holds more than one.
    if (const size_t at = text.find(slot); at != std::string::npos) text.replace(at, 4, num(g));
  }
  std::string items = st.items;
  std::string sql = first;
  const bool distinct = items.starts_with("DISTINCT ");
  if (distinct) {
    items = items.substr(9);
    // 9 and 7 are the lengths of "DISTINCT " and "SELECT ".
    sql.replace(sql.find("SELECT ") + 7, 0, "DISTINCT ");
    g.order_bound();
  }
  if (st.first_row) g.order_bound();
  // The only stage with NOW() names that column nw.
  if (items.find("NOW()") != std::string::npos) g.varying("nw");
  // Any AVG, in the items or in the stage, marks order-bound, as does reading b.n, which ties like
  // n.
  if (items.find("AVG") != std::string::npos || text.find("AVG") != std::string::npos) g.order_bound();
  if (text.find("b.n ") != std::string::npos) g.order_bound();
  // 7 is the length of {items}.
  sql.replace(sql.find("{items}"), 7, items);
  sql += text;
  if (g.chance(25)) {
    // Sorts by the first item only when it is a bare name with no alias.
    const std::string first_col = items.substr(0, items.find(','));
    if (first_col.find(' ') == std::string::npos) sql += " ORDER BY " + first_col + g.pick({"", " DESC"});
  }
  return g.take(sql + match_limit(g, 15));
}

// Two or three MATCH arms joined by UNION, each naming its first column k so an arm's own ORDER BY
// k resolves; starts are bound the same way as in match_select.
inline CorpusQuery union_query(Gen& g) {
  std::string sql;
  for (int i = g.range(2, 3); i > 0; --i) {
    Pattern p = pattern(g, 2);
    if (p.nodes.empty()) {
      p.text = "(a:p)" + p.text.substr(p.text.find(')') + 1);
      p.nodes.insert(p.nodes.begin(), "a");
    }
    const std::string v = p.nodes[g.below(p.nodes.size())];
    std::string arm = "SELECT " + v + "." + g.pick({"name", "m", "s"}) + " AS k";
    if (g.chance(30)) arm += ", " + literal_item(g) + " AS src";
    arm += " FROM MATCH " + p.text + match_where(g, p);
    if (g.chance(30)) arm += " ORDER BY k" + std::string(g.pick({"", " DESC"}));
    arm += match_limit(g, 20);
    sql += (sql.empty() ? "" : " UNION ") + arm;
  }
  return g.take(sql);
}

// Endpoints: mostly on the cycle of "knows" edges k00 .. k08.
inline std::string endpoint_key(Gen& g, bool start) {
  static const Pool kStarts = {"k00", "k01", "k02", "k03", "k05", "k06", "k10", "k19x"};
  static const Pool kEnds = {"k02", "k04", "k06", "k08", "k00", "k01", "k03", "k07", "k12", "zz"};
  return text_or_param(g, g.pick(start ? kStarts : kEnds));
}

// ANY, ALL, NONE or SINGLE over the path's nodes, with x standing for each node of NODES(p).
inline std::string path_predicate(Gen& g) {
  return std::string(g.pick({"ANY", "ALL", "NONE", "SINGLE"})) + "(x IN NODES(p) WHERE x." +
         g.pick({"m", "n", "s", "b", "z"}) + " " + g.pick({"=", "!=", "<", ">=", ">", "ILIKE"}) +
         " " + value(g) + ")";
}

// SHORTEST path between two _key endpoints, with one to three distinct items, optional path
// predicates, ORDER BY and LIMIT.
inline CorpusQuery shortest_query(Gen& g) {
  static const Pool kItems = {"p", "p.length", "p.nodes", "p.edges", "a.name", "b.name",
                              "a.*", "b._key AS bk", "p.length AS len", "a.m"};
  std::string items;
  for (int i = g.range(1, 3); i > 0; --i) {
    const std::string item = g.pick(kItems);
    // Marked before the duplicate check, so a drawn p, p.nodes or p.edges marks the statement even
    // when it is skipped.
    if (item == "p" || item == "p.nodes" || item == "p.edges") g.order_bound();
    // The duplicate test is a substring search over the list so far: after p.length, a drawn p is
    // skipped because p.length contains it.
    if (items.find(item) == std::string::npos) items += (items.empty() ? "" : ", ") + item;
  }
  std::string br = g.pick({"p", "p*", "p:knows*", "p:knows", "p:likes*", "p*1..4", "p:knows*2..3",
                           "p*1", "p*", "p:knows*1..8"});
  // 8%: both depth bounds as parameters, binding 1 and 3.
  if (g.chance(8)) br = "p*" + g.param(Json(1)) + ".." + g.param(Json(3));
  std::string sql = "SELECT " + items + " FROM MATCH SHORTEST (a:p)-[" + br + "]->(b:p) WHERE a._key = " +
                    endpoint_key(g, true) + " AND b._key = " + endpoint_key(g, false);
  // Half the statements add no predicate, the rest one or two, ANDed after the endpoint tests.
  for (int i = g.chance(50) ? 0 : g.range(1, 2); i > 0; --i) sql += " AND " + path_predicate(g);
  if (g.chance(20)) sql += " ORDER BY " + std::string(g.pick({"a.name", "p.length", "b.m"})) + g.pick({"", " DESC"});
  if (g.chance(20)) sql += " LIMIT " + count(g, 0, 2);
  return g.take(sql);
}

// A FROM source and the variables it brings in; vars.front() decides clashes.
struct Source {
  const char* text;
  std::vector<const char*> vars;
};

inline CorpusQuery multi_query(Gen& g) {
  static const std::vector<Source> kSources = {
      {"p AS x", {"x"}},
      {"q AS y", {"y"}},
      {"e AS z", {"z"}},
      {"q", {"q"}},
      {"MATCH (c:p)-[:knows]->(d)", {"c", "d"}},
      {"MATCH (c:p)-[r:likes]->(d:p) WHERE c._key = 'k00'", {"c", "d"}},
      {"MATCH (c)-[:cites]->(d:q)", {"c", "d"}},
      {"MATCH SHORTEST (u:p)-[sp]->(v:p) WHERE u._key = 'k00' AND v._key = 'k05'", {"u", "v"}},
  };
  std::vector<const Source*> chosen;
  // Two sources 80% of the time, else three.
  const int n = g.chance(80) ? 2 : 3;
  while (static_cast<int>(chosen.size()) < n) {
    const Source* s = &kSources[g.below(kSources.size())];
    bool clash = false;
    // Sources clash when equal or when their first variables share a first letter, so at most one
    // of the three c-sources is chosen; six distinct first letters let the loop always find n
    // sources.
    for (const Source* c : chosen) clash |= c == s || c->vars.front()[0] == s->vars.front()[0];
    if (!clash) chosen.push_back(s);
  }
  // A MATCH source reads the WHERE after it as its own (one _key equality):
  // sources with a WHERE go last, and a condition on the joined rows follows
  // only a table.
  auto rank = [](const Source* s) {
    const std::string t = s->text;
    // Rank 0 for a MATCH without WHERE, 1 for a table, 2 for any source with a WHERE.
    return t.find("WHERE") != std::string::npos ? 2 : t.starts_with("MATCH") ? 0 : 1;
  };
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](const Source* a, const Source* b) { return rank(a) < rank(b); });
  // True only when no chosen source carries a WHERE and the last one is a table.
  const bool table_last = rank(chosen.back()) == 1;
  std::string from;
  std::vector<std::string> vars;
  for (const Source* s : chosen) {
    from += (from.empty() ? "" : ", ") + std::string(s->text);
    for (const char* v : s->vars) vars.push_back(v);
    // A SHORTEST source marks order-bound.
    if (std::string(s->text).find("SHORTEST") != std::string::npos) g.order_bound();
  }
  // Picks a member that suits the variable: u, v, x and c read p fields, y and q read q fields, d
  // its own list, anything else a or t.
  auto field_of = [&](const std::string& v) {
    static const Pool kPFields = {"name", "m", "s", "_key", "n"};
    static const Pool kQFields = {"i", "t", "r", "_key"};
    if (v == "u" || v == "v" || v == "x" || v == "c") return v + "." + g.pick(kPFields);
    if (v == "y" || v == "q") return v + "." + g.pick(kQFields);
    if (v == "d") return v + "." + g.pick({"name", "t", "_key", "m"});
    return v + "." + g.pick({"a", "t"});
  };
  std::string items;
  // 35%: aggregate items, which get no ORDER BY or LIMIT.
  bool aggregate = g.chance(35);
  if (aggregate) {
    items = "COUNT(*) AS n";
    if (g.chance(60)) items += ", SUM(" + vars.front() + ".m) AS t";
    if (g.chance(30)) items += ", COUNT(DISTINCT " + field_of(vars.back()) + ") AS dn";
    if (g.chance(30)) items += ", " + literal_item(g) + " AS lit";
  } else {
    for (int i = g.range(1, 3); i > 0; --i) {
      const std::string f = field_of(vars[g.below(vars.size())]);
      items += (items.empty() ? "" : ", ") + f + (g.chance(40) ? " AS " + g.fresh("c") : "");
    }
    if (g.chance(20)) items += ", " + literal_item(g) + " AS lit";
  }
  std::string sql = "SELECT " + items + " FROM " + from;
  // A WHERE on the joined rows 60% of the time when a table comes last, 3% when a MATCH source
  // does.
  if (g.chance(table_last ? 60 : 3)) {
    std::string w;
    for (int i = g.range(1, 2); i > 0; --i) {
      const std::string v = vars[g.below(vars.size())];
      std::string f = field_of(v);
      // The dot becomes a space: x.name becomes x name.
      if (g.chance(8)) f[f.find('.')] = ' ';  // the dot may be left out
      w += (w.empty() ? "" : " AND ") + f + " " + comparison(g);
    }
    sql += " WHERE " + w;
  }
  if (!aggregate && g.chance(40)) sql += " ORDER BY " + field_of(vars.front()) + g.pick({"", " ASC", " DESC"});
  // Row statements always end with LIMIT 0..12 and are always order-bound.
  if (!aggregate) sql += " LIMIT " + count(g, 0, 12);
  if (!aggregate) g.order_bound();
  return g.take(sql);
}

}  // namespace corpus_detail

// The statements, in a fixed order: every build makes the same list.
inline std::vector<CorpusQuery> corpus_queries() {
  using namespace corpus_detail;
  // All families draw from this one generator in the order below, so changing any family's draws
  // or counts changes every statement after it; the counts total 3050.
  Gen g(0x5eed54);
  std::vector<CorpusQuery> out;
  // Each family's generator and how many statements it makes.
  const struct {
    CorpusQuery (*make)(Gen&);
    int count;
  } kFamilies[] = {
      {plain_rows, 900},  {plain_aggregate, 250}, {plain_grouped, 300}, {match_query, 900},
      {with_query, 220},  {union_query, 100},     {shortest_query, 160}, {multi_query, 220},
  };
  for (const auto& f : kFamilies) {
    for (int i = 0; i < f.count; ++i) out.push_back(f.make(g));
  }
  return out;
}

}  // namespace tolvane::test_support
