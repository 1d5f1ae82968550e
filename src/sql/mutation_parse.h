// The statement entry of execute(): tokenizes a statement, binds its $n
// parameters and dispatches on the first keyword to the statement parsers,
// returning one CompiledMutation or the dialect's SqlError.
//
// DROP TABLE, DROP INDEX, REINDEX, the SET statements, BEGIN, COMMIT,
// ROLLBACK and COMPACT are short enough to be parsed here. A statement must
// end where its grammar ends: a token left after it is refused with expected
// "end of statement" (BEGIN, COMMIT and ROLLBACK may be followed by the one
// word TRANSACTION or WORK).
#pragma once
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/bind.h"
#include "sql/compiled_mutation.h"
#include "sql/insert_parse.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline sql {

// The expected text of an unrecognised or missing first token.
inline constexpr const char* kStatementKinds =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or "
    "ROLLBACK";

// Parses one write or schema statement; the parameters are taken over ($1 is
// the first). Without rows_text, the rows of an INSERT come without their
// `payload` text (see compile_insert). use, when given, learns how the
// parse read the parameters; places, when given, where the slots of an
// UPDATE or DELETE stand (sql/bind.h).
SqlResult<CompiledMutation> parse_mutation_inner(std::string_view text, std::vector<Json> params,
                                                 bool rows_text = true, ParamUse* use = nullptr,
                                                 std::vector<SlotPlace>* places = nullptr);

// The rows of a row INSERT as parsed, before they are compiled (the same
// errors as parse_mutation_inner up to there); none when the text is another
// statement.
SqlResult<std::optional<InsertStmt>> parse_row_insert(std::string_view text,
                                                      std::vector<Json> params,
                                                      ParamUse* use = nullptr);

// DROP TABLE / DROP INDEX, with the current token DROP.
SqlResult<CompiledMutation> parse_drop(Parser& p);
// REINDEX ON table USING method (column, ...), with the current token REINDEX.
SqlResult<CompiledMutation> parse_reindex(Parser& p);
// SET WAL_FORMAT | WAL_MODE | WAL_SYNC = value, with the current token SET.
SqlResult<CompiledMutation> parse_set(Parser& p);

}  // namespace tolvane::sql
