// The SHOW statement parser: every form, the refusals with their exact texts,
// the end-of-statement rule, and names bound from a parameter list.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/show_parse.h"
#include "sql/token.h"
#include "util/json.h"

using namespace tolvane;
using namespace tolvane::sql;

namespace {

// Renders an optional name as "[name]" when present and "-" when absent, so an absent FROM or TO
// stays distinct from an empty name. For example, from="people" and an absent to give
// "from=[people] to=-".
std::string opt(const std::optional<std::string>& s) { return s ? "[" + *s + "]" : "-"; }

// The parsed form on one line, or "error: " + message.
std::string parsed(std::string_view text, std::optional<std::vector<Json>> params = std::nullopt) {
  // The parameter list is moved into parse_show. With std::nullopt no list exists at all, which
  // the Refusals cases show is not the same as an empty list: "SHOW $1" then fails as an
  // unexpected token rather than as out of range.
  SqlResult<ShowStmt> r = parse_show(text, std::move(params));
  // Refusals are prefixed with "error: " so they can never be mistaken for a printed form. The
  // Refusals and BoundNames tables build their expected texts the same way.
  if (!r.ok()) return "error: " + r.error().message();
  // Each alternative of the form variant prints its own line. For Edges the two optional ends go
  // through opt.
  return std::visit(
      [](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        // The branches dispatch at compile time on the decayed alternative type. The final else is
        // reached by any alternative not named above and reads f.name, so such an alternative must
        // have a name member for this to compile.
        if constexpr (std::is_same_v<T, ShowStmt::Tables>) {
          return "Tables";
        } else if constexpr (std::is_same_v<T, ShowStmt::Edges>) {
          return "Edges from=" + opt(f.from) + " to=" + opt(f.to);
        } else if constexpr (std::is_same_v<T, ShowStmt::Collection>) {
          // Brackets make spaces and quotes inside a name visible in the expected text. For
          // example, SHOW CREATE TABLE 'my table' must print "CreateTable [my table]".
          return "Collection [" + f.name + "]";
        } else {
          return "CreateTable [" + f.name + "]";
        }
      },
      r->form);
}

// One input statement and the exact line parsed must return for it.
struct Case {
  const char* text;
  const char* want;
};

// Keywords match in any case, but names keep their case. TABLE alone lists the tables, while TABLE
// followed by a name is the same as CREATE TABLE. A word only starting like a keyword, such as
// tablesx, is a collection name. Doubled quotes inside a quoted name stand for one quote.
TEST(ShowParse, Forms) {
  const Case cases[] = {
      {"SHOW TABLES", "Tables"},
      {"show tables", "Tables"},
      {"SHOW Tables", "Tables"},
      {"SHOW TABLES;", "Tables"},
      {"SHOW TABLE", "Tables"},
      {"show table", "Tables"},
      {"SHOW TABLE users", "CreateTable [users]"},
      {"SHOW CREATE TABLE users", "CreateTable [users]"},
      {"show create table Users", "CreateTable [Users]"},
      {"SHOW CREATE TABLE 'my table'", "CreateTable [my table]"},
      {"SHOW users", "Collection [users]"},
      {"SHOW Users", "Collection [Users]"},
      {"SHOW tablesx", "Collection [tablesx]"},
      {"SHOW EDGES", "Edges from=- to=-"},
      {"show Edges", "Edges from=- to=-"},
      {"SHOW EDGES FROM people", "Edges from=[people] to=-"},
      {"SHOW EDGES FROM people TO groups", "Edges from=[people] to=[groups]"},
      {"SHOW EDGES TO groups", "Edges from=- to=[groups]"},
      {"SHOW EDGES FROM 'a b' TO 'it''s'", "Edges from=[a b] to=[it's]"},
      // A keyword where a name is read stands for its lower-case text.
      {"SHOW EDGES FROM select", "Edges from=[select] to=-"},
  };
  // Streaming the input after the check names the failing statement in the test output.
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text;
}

// The refusal texts quote the offending token in its debug form, such as `Kw(Select)`, `Num(5.0)`
// or `Eof`, and each must match exactly.
TEST(ShowParse, Refusals) {
  // These are the forms listed whenever the token after SHOW starts none of them.
  const std::string forms = "TABLES, CREATE TABLE, EDGES, or a collection name";
  // The field want is a std::string rather than a char pointer, so entries can be built by
  // concatenating with forms.
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"", "unexpected end of input, expected SHOW"},
      {"   ", "unexpected end of input, expected SHOW"},
      {"SELECT 1", "expected SHOW, got `Kw(Select)`"},
      {"tables", "expected SHOW, got `Ident(\"tables\")`"},
      {"SHOW", "expected " + forms + ", got `Eof`"},
      {"SHOW 'users'", "expected " + forms + ", got `Str(\"users\")`"},
      {"SHOW INDEX", "expected " + forms + ", got `Kw(Index)`"},
      {"SHOW 5", "expected " + forms + ", got `Num(5.0)`"},
      {"SHOW *", "expected " + forms + ", got `Star`"},
      // Without a parameter list a $n is an ordinary unexpected token.
      {"SHOW $1", "expected " + forms + ", got `Param(1)`"},
      {"SHOW CREATE INDEX x", "expected TABLE, got `Kw(Index)`"},
      {"SHOW CREATE users", "expected TABLE, got `Ident(\"users\")`"},
      {"SHOW CREATE", "expected TABLE, got `Eof`"},
      {"SHOW CREATE TABLE", "unexpected end of input, expected identifier"},
      {"SHOW CREATE TABLE 5", "expected identifier, got `Num(5.0)`"},
      {"SHOW CREATE TABLE $1", "expected identifier, got `Param(1)`"},
      {"SHOW EDGES FROM", "unexpected end of input, expected identifier"},
      {"SHOW EDGES FROM a TO", "unexpected end of input, expected identifier"},
      {"SHOW EDGES TO ,", "expected identifier, got `Comma`"},
      // A statement ends where its grammar ends.
      {"SHOW TABLES please", "expected end of statement, got `Ident(\"please\")`"},
      {"SHOW EDGES TO b FROM a", "expected end of statement, got `Kw(From)`"},
      {"SHOW TABLE 'users'", "expected end of statement, got `Str(\"users\")`"},
      {"SHOW TABLE WHERE", "expected end of statement, got `Kw(Where)`"},
      {"SHOW TABLE $1", "expected end of statement, got `Param(1)`"},
      {"SHOW users extra", "expected end of statement, got `Ident(\"extra\")`"},
      {"SHOW CREATE TABLE t x", "expected end of statement, got `Ident(\"x\")`"},
      {"SHOW EDGES FROM a TO b c", "expected end of statement, got `Ident(\"c\")`"},
      {"SHOW __order_key__x",
       "invalid value: identifier \"__order_key__x\" starts with the reserved prefix "
       "\"__order_key__\""},
  };
  // The table omits the "error: " prefix that parsed adds, so it is added here.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), "error: " + c.want) << c.text;
}

// Each text is first confirmed to fail in tokenize itself. parse_show must then return that lexer
// message unchanged. "SHOW $0" is among them, so a parameter number of zero is refused before
// parsing.
TEST(ShowParse, LexerErrorsComeBackUnchanged) {
  for (const char* text : {"SHOW #", "SHOW $0", "SHOW users ! x"}) {
    // The expected text comes from the lexer at run time, so a change to a lexer message does not
    // need to be copied into this test.
    SqlResult<std::vector<Tok>> toks = tokenize(text);
    ASSERT_FALSE(toks.ok()) << text;
    EXPECT_EQ(parsed(text), "error: " + toks.error().message()) << text;
  }
}

// With a parameter list, $n is replaced by element n-1, and that element must be a JSON string.
// For example, "SHOW $2" over ["x","y"] names y. A bound value is taken as a name even when it
// spells a keyword.
TEST(ShowParse, BoundNames) {
  const struct {
    const char* text;
    std::vector<Json> params;
    // The expected line, or "error: " plus the message.
    const char* want;
  } cases[] = {
      // A bound name is always a name, never one of the words.
      {"SHOW $1", {Json("tables")}, "Collection [tables]"},
      {"SHOW $1", {Json("EDGES")}, "Collection [EDGES]"},
      {"SHOW $1", {Json("a b's \"q\"")}, "Collection [a b's \"q\"]"},
      {"SHOW $2", {Json("x"), Json("y")}, "Collection [y]"},
      {"SHOW TABLE $1", {Json("t")}, "CreateTable [t]"},
      {"SHOW CREATE TABLE $1", {Json("my t")}, "CreateTable [my t]"},
      {"SHOW EDGES FROM $1 TO $2", {Json("p"), Json("g")}, "Edges from=[p] to=[g]"},
      {"SHOW EDGES FROM $1", {Json("p")}, "Edges from=[p] to=-"},
      {"SHOW EDGES TO $1", {Json("g")}, "Edges from=- to=[g]"},
      {"SHOW EDGES FROM people TO $1", {Json("g")}, "Edges from=[people] to=[g]"},
      // Bare names and unused parameters are as without a list.
      {"SHOW users", {Json("x")}, "Collection [users]"},
      {"SHOW TABLES", {}, "Tables"},
      {"SHOW TABLE", {Json("x")}, "Tables"},
      // The binding errors.
      {"SHOW $3", {Json("a"), Json("b")},
       "error: parameter $3 out of range (only 2 parameter(s) provided)"},
      {"SHOW $1", {}, "error: parameter $1 out of range (only 0 parameter(s) provided)"},
      {"SHOW $1", {Json(5)}, "error: parameter $1: expected string"},
      {"SHOW TABLE $1", {Json(true)}, "error: parameter $1: expected string"},
      {"SHOW CREATE TABLE $1", {Json()}, "error: parameter $1: expected string"},
      {"SHOW EDGES FROM $1", {Json::array({Json("a")})}, "error: parameter $1: expected string"},
      {"SHOW EDGES TO $2", {Json("a")},
       "error: parameter $2 out of range (only 1 parameter(s) provided)"},
      // $n stands for names only.
      {"SHOW CREATE $1", {Json("t")}, "error: expected TABLE, got `Param(1)`"},
      {"SHOW $1 $2", {Json("a"), Json("b")}, "error: expected end of statement, got `Param(2)`"},
      {"SHOW TABLES $1", {Json("a")}, "error: expected end of statement, got `Param(1)`"},
  };
  // c.params is copied into the optional that parsed takes by value, so the moved-from list never
  // affects the table.
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text, c.params), c.want) << c.text;
  }
}

}  // namespace
