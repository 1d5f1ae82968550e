// The statement entry and the statements parsed in it: DROP, REINDEX, SET,
// BEGIN, COMMIT, ROLLBACK and COMPACT.
#include "sql/mutation_parse.h"

#include <optional>
#include <utility>

#include "sql/ddl_parse.h"
#include "sql/edge_parse.h"
#include "sql/insert_parse.h"
#include "sql/update_delete_parse.h"

namespace tolvane::inline sql {

namespace {

// The list given as the expected text when the word after USING names no index method; the error
// pairs it with that word upper-cased.
constexpr const char* kDropIndexMethods = "BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH";

// The method of an upper-case word ("HNSW"), or nothing.
std::optional<IndexMethod> index_method_from_upper(std::string_view upper) {
  // Each method's text is upper-cased before it is compared, and the caller passes an upper-cased
  // word, so the match ignores case on both sides: a written "hnsw" reaches here as "HNSW". The
  // first method that matches is returned.
  for (IndexMethod m : kAllIndexMethods) {
    std::string_view t = index_method_text(m);
    if (ascii_upper(t) == upper) return m;
  }
  return std::nullopt;
}

// The checks of DROP and IF that report the end of input as ExpectedToken
// with got `Eof`, unlike the primitives.
SqlStatus expect_kw_strict(Parser& p, Kw kw, const char* name) {
  // Unlike Parser::expect_kw, which reports unexpected_end at the end of input, this reports
  // expected_token in every failing case. The token is consumed only when it matches.
  if (p.at_kw(kw)) {
    p.bump();
    return {};
  }
  return SqlError::expected_token(name, tok_debug(p.peek()));
}

// Without IF, nothing is consumed and the answer is false. Once IF is read, EXISTS must follow, so
// a bare IF is an error and is never taken as a name.
SqlResult<bool> parse_if_exists(Parser& p) {
  if (!p.at_kw(Kw::If)) return false;
  p.bump();
  TV_TRY(expect_kw_strict(p, Kw::Exists, "EXISTS"));
  return true;
}

// BEGIN, COMMIT and ROLLBACK may be followed by the single word TRANSACTION
// or WORK.
void skip_transaction_word(Parser& p) {
  // Only an identifier token is considered, compared in any case. At most one word is skipped, so
  // in "BEGIN TRANSACTION WORK" the WORK is left for expect_statement_end to refuse.
  if (!p.at(TokKind::Ident)) return;
  std::string upper = ascii_upper(p.peek().text);
  if (upper == "TRANSACTION" || upper == "WORK") p.bump();
}

// Every statement but the row INSERT, which the entry handles itself.
SqlResult<CompiledMutation> parse_statement(Parser& p, std::vector<SlotPlace>* places) {
  // The end of input gives unexpected_end and any token that is not a keyword gives
  // expected_token, both naming kStatementKinds.
  const Tok& first = p.peek();
  switch (first.kind) {
    case TokKind::Eof:
      return SqlError::unexpected_end(kStatementKinds);
    case TokKind::Kw:
      break;
    default:
      return SqlError::expected_token(kStatementKinds, tok_debug(first));
  }
  switch (first.kw) {
    // INSERT INTO is taken by the entry before this switch is reached, so here only the edge form
    // with "(" is parsed. The error text still names INTO as one of the choices.
    case Kw::Insert: {
      p.bump();
      if (p.at(TokKind::LParen)) {
        SQL_ASSIGN(std::vector<EdgeInsert> edges, parse_insert_edge(p, places));
        return CompiledMutation{CompiledMutation::InsertEdges{std::move(edges)}};
      }
      if (p.at(TokKind::Eof)) return SqlError::unexpected_end("INTO or (");
      return SqlError::expected_token("INTO or (", tok_debug(p.peek()));
    }
    // DELETE ( is the edge form and DELETE FROM is the node form. FROM is left in place for
    // parse_delete_node to read.
    case Kw::Delete: {
      p.bump();
      if (p.at(TokKind::LParen)) {
        SQL_ASSIGN(std::vector<EdgeDelete> edges, parse_delete_edge(p, places));
        return CompiledMutation{CompiledMutation::DeleteEdges{std::move(edges)}};
      }
      if (p.at_kw(Kw::From)) {
        SQL_ASSIGN(DeleteStmt stmt, parse_delete_node(p));
        return compile_delete(std::move(stmt), places);
      }
      if (p.at(TokKind::Eof)) return SqlError::unexpected_end("FROM or (");
      return SqlError::expected_token("FROM or (", tok_debug(p.peek()));
    }
    // UPDATE and MATCH are not consumed here: parse_update and parse_match_insert start at their
    // own keyword.
    case Kw::Update: {
      SQL_ASSIGN(UpdateStmt stmt, parse_update(p));
      return compile_update(std::move(stmt), places);
    }
    case Kw::Match:
      return parse_match_insert(p, places);
    // CREATE is consumed. INDEX leads to parse_create_index, and every other token goes to
    // parse_create_table, which reports its own errors.
    case Kw::Create: {
      p.bump();
      if (p.at_kw(Kw::Index)) return parse_create_index(p);
      SQL_ASSIGN(TableSchema schema, parse_create_table(p));
      // The table name is copied before the schema is moved into the result, so the name is never
      // read from a moved-from schema.
      std::string table = schema.collection;
      return CompiledMutation{CompiledMutation::CreateTable{std::move(table), std::move(schema)}};
    }
    case Kw::Alter:
      p.bump();
      return parse_alter_table(p);
    // DROP, REINDEX and SET are passed on with their keyword still current, because each of those
    // parsers expects its own keyword first.
    case Kw::Drop:
      return parse_drop(p);
    case Kw::Reindex:
      return parse_reindex(p);
    case Kw::Set:
      return parse_set(p);
    case Kw::Begin:
      p.bump();
      skip_transaction_word(p);
      return CompiledMutation{CompiledMutation::Begin{}};
    case Kw::Commit:
      p.bump();
      skip_transaction_word(p);
      return CompiledMutation{CompiledMutation::Commit{}};
    case Kw::Rollback:
      p.bump();
      skip_transaction_word(p);
      return CompiledMutation{CompiledMutation::Rollback{}};
    // COMPACT takes no trailing word. Any token after it is refused by expect_statement_end.
    case Kw::Compact:
      p.bump();
      return CompiledMutation{CompiledMutation::Compact{}};
    default:
      return SqlError::expected_token(kStatementKinds, tok_debug(first));
  }
}

}  // namespace

namespace {

// A statement ends where its grammar ends; anything after it would be
// silently dropped otherwise (";" never reaches here: the lexer skips it).
SqlStatus expect_statement_end(const Parser& p) {
  if (!p.at(TokKind::Eof)) {
    return SqlError::expected_token("end of statement", tok_debug(p.peek()));
  }
  return {};
}

// A two-token lookahead: a bare INSERT or INSERT ( is not a row insert and is left to
// parse_statement.
bool at_row_insert(const Parser& p) { return p.at_kw(Kw::Insert) && p.peek_at(1).is_kw(Kw::Into); }

// The parameter use is attached before the check. Any other statement yields an empty optional
// rather than an error and is not parsed further.
SqlResult<std::optional<InsertStmt>> row_insert_of(Parser& p, ParamUse* use) {
  p.set_param_use(use);
  if (!at_row_insert(p)) return std::optional<InsertStmt>();
  p.bump();
  SQL_ASSIGN(InsertStmt stmt, parse_insert_node(p));
  TV_TRY(expect_statement_end(p));
  return std::optional<InsertStmt>(std::move(stmt));
}

}  // namespace

SqlResult<std::optional<InsertStmt>> parse_row_insert(std::string_view text,
                                                      std::vector<Json> params, ParamUse* use) {
  SQL_ASSIGN(Parser p, Parser::from_sql(text, std::move(params)));
  return row_insert_of(p, use);
}

SqlResult<CompiledMutation> parse_mutation_inner(std::string_view text, std::vector<Json> params,
                                                 bool rows_text, ParamUse* use,
                                                 std::vector<SlotPlace>* places) {
  // Once the block below completes without error, exactly one of the two is set: insert for a row
  // INSERT, done otherwise.
  std::optional<InsertStmt> insert;
  std::optional<CompiledMutation> done;
  {
    // The Parser is scoped to this block, so it is destroyed at the closing brace, before
    // compile_insert runs.
    SQL_ASSIGN(Parser p, Parser::from_sql(text, std::move(params)));
    p.set_param_use(use);
    if (at_row_insert(p)) {
      p.bump();
      SQL_ASSIGN(insert, parse_insert_node(p));
    } else {
      SQL_ASSIGN(done, parse_statement(p, places));
    }
    // Applied to both branches, so a row INSERT followed by an extra token is refused just as any
    // other statement is.
    TV_TRY(expect_statement_end(p));
  }
  // A row INSERT is compiled after the tokens are released, so that the
  // tokens and the compiled rows of a bulk load never occupy memory together.
  if (insert) return compile_insert(std::move(*insert), rows_text);
  return std::move(*done);
}

SqlResult<CompiledMutation> parse_drop(Parser& p) {
  TV_TRY(p.expect_kw(Kw::Drop, "DROP"));
  // Whether it is TABLE is decided before the token is consumed. At the end of input this reports
  // expected_token, not unexpected_end.
  bool table = p.at_kw(Kw::Table);
  if (!table && !p.at_kw(Kw::Index)) {
    return SqlError::expected_token("TABLE or INDEX", tok_debug(p.peek()));
  }
  p.bump();
  // IF EXISTS comes right after TABLE or INDEX and before the name, e.g. DROP INDEX IF EXISTS ON t
  // USING hnsw (f).
  SQL_ASSIGN(bool if_exists, parse_if_exists(p));
  if (table) {
    SQL_ASSIGN(std::string name, p.expect_table_name());
    return CompiledMutation{CompiledMutation::DropTable{std::move(name), if_exists}};
  }
  TV_TRY(p.expect_kw(Kw::On, "ON"));
  SQL_ASSIGN(std::string name, p.expect_table_name());
  TV_TRY(p.expect_kw(Kw::Using, "USING"));
  SQL_ASSIGN(std::string word, p.expect_ident());
  std::string upper = ascii_upper(word);
  std::optional<IndexMethod> method = index_method_from_upper(upper);
  // The got text is the upper-cased word: "foo" is reported as "FOO".
  if (!method) return SqlError::expected_token(kDropIndexMethods, std::move(upper));
  TV_TRY(p.expect_lparen());
  SQL_ASSIGN(std::string field, p.expect_ident());
  TV_TRY(p.expect_rparen());
  return CompiledMutation{
      CompiledMutation::DropIndex{std::move(name), std::move(field), if_exists, *method}};
}

SqlResult<CompiledMutation> parse_reindex(Parser& p) {
  TV_TRY(p.expect_kw(Kw::Reindex, "REINDEX"));
  TV_TRY(p.expect_kw(Kw::On, "ON"));
  SQL_ASSIGN(std::string table, p.expect_table_name());
  TV_TRY(p.expect_kw(Kw::Using, "USING"));
  SQL_ASSIGN(IndexMethod method, parse_index_method(p));
  SQL_ASSIGN(std::vector<std::string> fields, parse_name_list(p));
  return CompiledMutation{CompiledMutation::Reindex{std::move(table), std::move(fields), method}};
}

// The setting name is matched in any case, but a refused name is reported as written. The value is
// lower-cased first, so BINARY is accepted and a refused value is reported in lower case.
SqlResult<CompiledMutation> parse_set(Parser& p) {
  TV_TRY(p.expect_kw(Kw::Set, "SET"));
  SQL_ASSIGN(std::string name, p.expect_ident());
  std::string upper = ascii_upper(name);
  if (upper != "WAL_FORMAT" && upper != "WAL_MODE" && upper != "WAL_SYNC") {
    return SqlError::expected_token("WAL_FORMAT, WAL_MODE, or WAL_SYNC", std::move(name));
  }
  // At the end of input this reports expected_token with the Eof token's text.
  if (!p.at(TokKind::Eq)) return SqlError::expected_token("=", tok_debug(p.peek()));
  p.bump();
  SQL_ASSIGN(std::string raw, p.expect_ident());
  std::string value = ascii_lower(std::move(raw));
  // The flags map json to false and binary to true for WAL_FORMAT, and physical to false and
  // logical to true for WAL_MODE.
  if (upper == "WAL_FORMAT") {
    if (value == "json") return CompiledMutation{CompiledMutation::SetWalFormat{false}};
    if (value == "binary") return CompiledMutation{CompiledMutation::SetWalFormat{true}};
    return SqlError::expected_token("json or binary", std::move(value));
  }
  if (upper == "WAL_MODE") {
    if (value == "physical") return CompiledMutation{CompiledMutation::SetWalMode{false}};
    if (value == "logical") return CompiledMutation{CompiledMutation::SetWalMode{true}};
    return SqlError::expected_token("physical or logical", std::move(value));
  }
  // Only WAL_SYNC reaches this point, since the two other names returned above. For example, SET
  // wal_sync = OS gives WalSyncLevel::Os.
  if (value == "full") return CompiledMutation{CompiledMutation::SetWalSync{WalSyncLevel::Full}};
  if (value == "barrier") {
    return CompiledMutation{CompiledMutation::SetWalSync{WalSyncLevel::Barrier}};
  }
  if (value == "os") return CompiledMutation{CompiledMutation::SetWalSync{WalSyncLevel::Os}};
  return SqlError::expected_token("full, barrier, or os", std::move(value));
}

}  // namespace tolvane::sql
