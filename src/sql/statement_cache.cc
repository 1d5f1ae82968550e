// The per-thread caches of compiled statements, and the binding of their slots.
#include "sql/statement_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "sql/bind.h"
#include "sql/insert_form.h"
#include "sql/mutation_parse.h"
#include "sql/printed_rows.h"
#include "sql/row_print.h"

namespace tolvane::inline sql {

namespace {

// ---- slots --------------------------------------------------------------------

// Whether a parameter the parse only copied can be a slot: a form parsed with
// it holds for any value of its kind. An array is one only where every copy
// is a vector (Binding::At::Vector: checked at bind); elsewhere its kind
// and length shape the statement.
bool slot_kind(const Json& v, bool vectors_only) {
  switch (v.kind()) {
    case JsonKind::Array: return vectors_only;
    case JsonKind::String: return !v.str().empty();
    case JsonKind::UInt:
    case JsonKind::Int: return true;
    case JsonKind::Double: return std::isfinite(v.number());
    default: return false;
  }
}

// The same value: the same kind, and for a number the same bits (-0 is not 0).
bool same_value(const Json& a, const Json& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_double()) {
    return std::bit_cast<uint64_t>(a.number()) == std::bit_cast<uint64_t>(b.number());
  }
  return a == b;
}

// ---- the cache ----------------------------------------------------------------

// The entries of a thread's cache (each with a `stamp`, 0 when empty), the
// least recently used replaced.
template <class Entry>
class RecentEntries {
 public:
  static constexpr size_t kEntries = 16;

  // The entry that matches; the one found last is tried first (a loop runs
  // one statement many times).
  template <class Matches>
  Entry* find(const Matches& matches) {
    if (!holds(entries_[last_], matches)) {
      size_t i = 0;
      while (i < kEntries && !holds(entries_[i], matches)) ++i;
      if (i == kEntries) return nullptr;
      last_ = i;
    }
    Entry& e = entries_[last_];
    e.stamp = ++clock_;
    return &e;
  }

  // The least recently used entry (an empty one first), emptied and stamped
  // as just used; on_drop sees it before it is emptied.
  template <class OnDrop>
  Entry& replace(const OnDrop& on_drop) {
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.stamp < slot->stamp) slot = &e;
    }
    on_drop(*slot);
    *slot = Entry{};
    slot->stamp = ++clock_;
    return *slot;
  }
  Entry& replace() {
    return replace([](const Entry&) {});
  }

  // The least recently used entry in use other than `except`; null when
  // there is none.
  Entry* least_recent(const Entry* except) {
    Entry* oldest = nullptr;
    for (Entry& e : entries_) {
      if (e.stamp == 0 || &e == except) continue;
      if (!oldest || e.stamp < oldest->stamp) oldest = &e;
    }
    return oldest;
  }

 private:
  template <class Matches>
  static bool holds(const Entry& e, const Matches& matches) {
    return e.stamp != 0 && matches(e);
  }

  std::array<Entry, kEntries> entries_;
  uint64_t clock_ = 0;
  size_t last_ = 0;  // the entry found last
};

// A read statement's parse. Only these kinds are kept: dispatch
// (exec/dispatch.cc) treats a form of any other kind as the caller's own and
// moves its members out.
struct ReadForms {
  using Form = MatchOrAgg;
  static SqlResult<Form> parse(std::string_view sql, std::vector<Json> params, ParamUse* use,
                               std::vector<SlotPlace>*) {
    return parse_match_or_agg_inner(sql, std::move(params), use);
  }
  static bool keepable(const Form& q) {
    return q.kind == MatchOrAgg::Kind::PlainSelect || q.kind == MatchOrAgg::Kind::MatchAgg ||
           q.kind == MatchOrAgg::Kind::MatchAggUnion || q.kind == MatchOrAgg::Kind::ShortestPath;
  }
  // The read form holds its places itself.
  static std::vector<Binding> bindings(Form& f, std::span<const SlotPlace>) {
    return bindings_of(f);
  }
};

// An UPDATE, a DELETE, a MATCH ... INSERT, an INSERT or DELETE of edges; no
// other write is kept.
struct WriteForms {
  using Form = CompiledMutation;
  static SqlResult<Form> parse(std::string_view sql, std::vector<Json> params, ParamUse* use,
                               std::vector<SlotPlace>* places) {
    return parse_mutation_inner(sql, std::move(params), /*rows_text=*/false, use, places);
  }
  static bool keepable(const Form& m) {
    return m.is<CompiledMutation::Delete>() || m.is<CompiledMutation::Update>() ||
           m.is<CompiledMutation::MatchInsertEdges>() || m.is<CompiledMutation::InsertEdges>() ||
           m.is<CompiledMutation::DeleteEdges>();
  }
  static std::vector<Binding> bindings(Form& f, std::span<const SlotPlace> places) {
    return bindings_of(f, places);
  }
};

// The parameters that are slots of a parse: the kind of each (none where a
// parameter is not one). A parameter is a slot when the parse read it in
// value positions only, every copy of it is one of the form's bindings, and
// it is a non-empty string or a finite number; every other parameter (one
// the parse looked into, or copied where no binding reaches) is part of the
// key with its value. Among those looked into: the ($n) node of a MATCH
// pattern, whose value is the name of the variable it binds (the shape of
// the pattern, its conditions and items read that name).
std::vector<std::optional<JsonKind>> slots_of(std::span<const Binding> bindings,
                                              const ParamUse& use, std::span<const Json> values) {
  std::vector<uint32_t> bound(values.size(), 0), vectors(values.size(), 0);
  for (const Binding& b : bindings) {
    ++bound[b.param];
    if (b.at == Binding::At::Vector) ++vectors[b.param];
  }
  std::vector<std::optional<JsonKind>> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const bool vectors_only = bound[i] > 0 && vectors[i] == bound[i];
    if (!use.is_inspected(i) && slot_kind(values[i], vectors_only) &&
        bound[i] == use.copies_of(i)) {
      out[i] = values[i].kind();
    }
  }
  return out;
}

// The statements of one family (ReadForms, WriteForms) a thread ran last,
// the least recently used replaced. An entry is made on the first run of a
// text with its parameter kinds (and the values of those that are no slot);
// the second run keeps its parse, whose bindings each later run fills with
// its values.
template <class Forms>
class StatementCache {
 public:
  using Form = typename Forms::Form;
  static constexpr size_t kLongestText = 8192;

  // The form for these values: the kept form with the values put in its
  // slots, or a fresh parse. The kept form is bound in place, so it is handed
  // out only while no caller still holds it from an earlier call; otherwise
  // the call parses afresh. A fresh parse takes the values from `owned` when
  // given (the same values as `params`, the caller's to give away), else
  // copies them.
  SqlResult<std::shared_ptr<const Form>> parse(std::string_view sql, std::span<const Json> params,
                                               std::vector<Json>* owned_params) {
    auto take = [&] {
      return owned_params ? std::move(*owned_params)
                          : std::vector<Json>(params.begin(), params.end());
    };
    if (sql.size() > kLongestText) return owned(Forms::parse(sql, take(), nullptr, nullptr));
    Entry* e = entries_.find([&](const Entry& e) { return matches(e, sql, params); });
    if (e && e->kept && e->kept.use_count() == 1) {
      TV_TRY(bind_values(e->bindings, params));
      return std::shared_ptr<const Form>(e->kept);
    }
    if (e && (e->fresh_only || e->kept)) return owned(Forms::parse(sql, take(), nullptr, nullptr));
    ParamUse use;
    std::vector<SlotPlace> places;
    std::vector<Json> values(params.begin(), params.end());
    SqlResult<Form> fresh = Forms::parse(sql, take(), &use, &places);
    if (!fresh.ok()) return std::move(fresh.error());
    const bool keep = Forms::keepable(*fresh) && !use.clock;
    std::vector<Binding> bindings;
    std::vector<std::optional<JsonKind>> slots;
    if (keep) {
      bindings = Forms::bindings(*fresh, places);
      slots = slots_of(bindings, use, values);
    }
    if (!e) {
      remember(sql, values, std::move(slots), keep);
      return owned(std::move(fresh));
    }
    // The second run: the same slots as the first (a parse whose slots
    // depend on more than the key is not kept), and its parse is kept.
    e->fresh_only = true;
    if (!keep || slots != e->slots) return owned(std::move(fresh));
    e->kept = std::make_shared<Form>(std::move(fresh).value());
    e->bindings.clear();
    // The form moved: its bindings are found again in the kept one.
    for (const Binding& b : Forms::bindings(*e->kept, places)) {
      if (e->slots[b.param]) e->bindings.push_back(b);
    }
    // Checked in the order of the text, as the parse checks them.
    std::stable_sort(e->bindings.begin(), e->bindings.end(),
                     [](const Binding& a, const Binding& b) { return a.tok < b.tok; });
    e->fresh_only = false;
    return std::shared_ptr<const Form>(e->kept);
  }

 private:
  struct Entry {
    std::string text;
    // The value of each parameter that is no slot: one whose value shapes
    // the statement, copied where no slot reaches, or of a kind no slot
    // takes (statement_cache.h names them).
    std::vector<Json> exact;
    std::vector<std::optional<JsonKind>> slots;  // the kind of each slot; none elsewhere
    std::shared_ptr<Form> kept;                   // bound in place by each call
    std::vector<Binding> bindings;                // where kept's slots stand
    bool fresh_only = false;
    uint64_t stamp = 0;  // 0: empty
  };

  static SqlResult<std::shared_ptr<const Form>> owned(SqlResult<Form> r) {
    if (!r.ok()) return std::move(r.error());
    return std::shared_ptr<const Form>(std::make_shared<Form>(std::move(r).value()));
  }

  static bool matches(const Entry& e, std::string_view sql, std::span<const Json> params) {
    if (e.exact.size() != params.size() || e.text != sql) return false;
    for (size_t i = 0; i < params.size(); ++i) {
      if (!e.slots[i]) {
        if (!same_value(params[i], e.exact[i])) return false;
      } else if (*e.slots[i] != params[i].kind() ||
                 // A slot that is an array has vector places alone.
                 !slot_kind(params[i], /*vectors_only=*/true)) {
        return false;
      }
    }
    return true;
  }

  void remember(std::string_view sql, const std::vector<Json>& values,
                std::vector<std::optional<JsonKind>> slots, bool keep) {
    Entry& e = entries_.replace();
    e.text.assign(sql);
    e.slots = std::move(slots);
    e.slots.resize(values.size());
    e.exact.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      if (!e.slots[i]) e.exact[i] = values[i];
    }
    e.fresh_only = !keep;
  }

  RecentEntries<Entry> entries_;
};

StatementCache<ReadForms>& read_cache() {
  thread_local StatementCache<ReadForms> cache;
  return cache;
}

}  // namespace

SqlResult<std::shared_ptr<const MatchOrAgg>> parse_read_cached(std::string_view sql,
                                                               std::vector<Json> params) {
  return read_cache().parse(sql, params, &params);
}

SqlResult<std::shared_ptr<const MatchOrAgg>> parse_read_cached(std::string_view sql,
                                                               std::span<const Json> params) {
  return read_cache().parse(sql, params, nullptr);
}

namespace {

// The first place at or after i that is not white space.
size_t skip_space(std::string_view sql, size_t i) {
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  return i;
}

// Where the word (any case) ends, when the statement starts with it after
// white space.
std::optional<size_t> after_word(std::string_view sql, std::string_view upper) {
  const size_t i = skip_space(sql, 0);
  if (sql.size() - i < upper.size()) return std::nullopt;
  for (size_t j = 0; j < upper.size(); ++j) {
    char c = sql[i + j];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != upper[j]) return std::nullopt;
  }
  return i + upper.size();
}

bool starts_with_word(std::string_view sql, std::string_view upper) {
  return after_word(sql, upper).has_value();
}

// Whether the statement is an INSERT of edges, "INSERT (": kept with the
// other writes, not as rows.
bool edge_insert_text(std::string_view sql) {
  const std::optional<size_t> end = after_word(sql, "INSERT");
  if (!end) return false;
  const size_t i = skip_space(sql, *end);
  return i < sql.size() && sql[i] == '(';
}

bool row_insert_text(std::string_view sql) {
  return starts_with_word(sql, "INSERT") && !edge_insert_text(sql);
}

}  // namespace

// ---- row INSERT ---------------------------------------------------------------

const std::string& PlannedInsert::table() const { return form_->table; }

bool PlannedInsert::prints() const { return form_->print.has_value(); }

bool PlannedInsert::slug(std::string& out) const {
  const InsertForm& f = *form_;
  if (!f.plan->key) return false;
  const std::string& key = InsertForm::value_of(f.rows.front()[*f.plan->key], params_).str();
  out.append(f.table).push_back('/');
  out += key;
  return true;
}

CompiledRow PlannedInsert::take_row() {
  CompiledRow row;
  form_->plain_row(form_->rows.front(), params_, row);
  return row;
}


namespace {

// The row INSERTs a thread ran last, by text and parameter count, the least
// recently used replaced. The second run of a text keeps its parse as a form
// when every parameter it copies is a value of a row as it is; a parse that
// looks into a parameter (a geometry's text) or reads the clock is not kept.
// A bulk load's statement of thousands of rows is kept like any other: the
// texts and forms held together stay within kBudget bytes, the least
// recently used entries giving way, and a text or form larger than that on
// its own is not held.
class InsertCache {
 public:
  static constexpr size_t kBudget = size_t(32) << 20;

  // The statement as planned by its kept form, when it is one row whose
  // values the plan makes (params then taken).
  const std::shared_ptr<const InsertForm>* plan(std::string_view sql,
                                                const std::vector<Json>& params) {
    Entry* e = find(sql, params.size());
    if (!e || !e->kept || e->kept->rows.size() != 1 || !e->kept->plans(params)) return nullptr;
    return &e->kept;
  }

  // The kept form of a statement of several rows that prints them with these values.
  const std::shared_ptr<const InsertForm>* print(std::string_view sql,
                                                 const std::vector<Json>& params) {
    Entry* e = find(sql, params.size());
    if (!e || !e->kept || e->kept->rows.size() < 2 || !e->kept->prints(params)) return nullptr;
    return &e->kept;
  }

  SqlResult<CompiledMutation> parse(std::string_view sql, std::vector<Json> params) {
    Entry* e = find(sql, params.size());
    if (e && e->kept) {
      if (auto plain = e->kept->compile_plain(params)) return std::move(*plain);
      return compile_insert(e->kept->bind(params), /*rows_text=*/false);
    }
    if (e && e->fresh_only) return fresh(sql, std::move(params));
    if (!e) {
      Entry* made = remember(sql, params.size());
      SqlResult<CompiledMutation> compiled = fresh(sql, std::move(params));
      // Only a row INSERT is kept.
      if (made && compiled.ok() && !compiled->is<CompiledMutation::InsertRow>() &&
          !compiled->is<CompiledMutation::InsertRows>()) {
        made->fresh_only = true;
      }
      return compiled;
    }
    e->fresh_only = true;
    std::vector<Json> values = params;
    ParamUse use;
    SQL_ASSIGN(std::optional<InsertStmt> stmt, parse_row_insert(sql, std::move(params), &use));
    if (!stmt) return fresh(sql, std::move(values));
    std::optional<InsertForm> form = form_to_keep(*e, use, values.size(), *stmt);
    SqlResult<CompiledMutation> compiled = compile_insert(std::move(*stmt), /*rows_text=*/false);
    if (form) keep(*e, std::move(*form), values, compiled);
    return compiled;
  }

 private:
  struct Entry {
    std::string text;
    size_t param_count = 0;
    std::shared_ptr<const InsertForm> kept;  // shared with the inserts planned by it
    bool fresh_only = false;
    size_t bytes = 0;    // of text and kept
    uint64_t stamp = 0;  // 0: empty
  };

  static SqlResult<CompiledMutation> fresh(std::string_view sql, std::vector<Json> params) {
    return parse_mutation_inner(sql, std::move(params), /*rows_text=*/false);
  }

  Entry* find(std::string_view sql, size_t param_count) {
    return entries_.find(
        [&](const Entry& e) { return e.param_count == param_count && e.text == sql; });
  }

  void drop(Entry& e) {
    held_ -= e.bytes;
    e = Entry{};
  }

  // Drops the least recently used entries other than keep until bytes more
  // fit in the budget.
  void make_room(size_t bytes, const Entry* keep) {
    while (held_ + bytes > kBudget) {
      Entry* oldest = entries_.least_recent(keep);
      if (!oldest) return;
      drop(*oldest);
    }
  }

  // The entry made for the text; none when it is too large to hold.
  Entry* remember(std::string_view sql, size_t param_count) {
    const size_t bytes = sizeof(Entry) + sql.size();
    if (bytes > kBudget) return nullptr;
    Entry& slot = entries_.replace([&](const Entry& old) { held_ -= old.bytes; });
    make_room(bytes, &slot);
    slot.text.assign(sql);
    slot.param_count = param_count;
    slot.bytes = bytes;
    held_ += bytes;
    return &slot;
  }

  // The second run's parse as a form, when every copy of a parameter is a
  // value of a row (a slot), none was looked into, the clock was not read,
  // and the form fits in the budget.
  static std::optional<InsertForm> form_to_keep(const Entry& e, const ParamUse& use,
                                                size_t param_count, const InsertStmt& stmt) {
    if (use.inspected != 0 || use.clock) return std::nullopt;
    std::vector<uint32_t> slots(param_count, 0);
    for (const InsertSlot& s : stmt.slots) ++slots[s.param];
    for (size_t i = 0; i < param_count; ++i) {
      if (slots[i] != use.copies_of(i)) return std::nullopt;
    }
    InsertForm form = InsertForm::of(stmt, param_count);
    if (e.bytes + form.footprint() > kBudget) return std::nullopt;
    return form;
  }

  // Keeps the form; its print is kept when it prints this run's rows as the
  // write prints them.
  void keep(Entry& e, InsertForm form, const std::vector<Json>& values,
            const SqlResult<CompiledMutation>& fresh_compiled) {
    if (form.plan && fresh_compiled.ok() && form.plans(values)) {
      form.print = row_print(form);
      if (form.print && !prints_compiled(form, values, *fresh_compiled)) form.print.reset();
    }
    const size_t bytes = form.footprint();
    make_room(bytes, &e);
    e.kept = std::make_shared<const InsertForm>(std::move(form));
    e.fresh_only = false;
    e.bytes += bytes;
    held_ += bytes;
  }

  RecentEntries<Entry> entries_;
  size_t held_ = 0;
};

}  // namespace

namespace {

// Not inlined: its callers reach the thread's cache once, not at each use.
[[gnu::noinline]] InsertCache& insert_cache() {
  thread_local InsertCache inserts;
  return inserts;
}

}  // namespace

const std::shared_ptr<const InsertForm>* plan_insert_cached(std::string_view sql,
                                                            const std::vector<Json>& params) {
  if (!row_insert_text(sql)) return nullptr;
  return insert_cache().plan(sql, params);
}

const std::shared_ptr<const InsertForm>* print_insert_cached(std::string_view sql,
                                                             const std::vector<Json>& params) {
  if (!row_insert_text(sql)) return nullptr;
  return insert_cache().print(sql, params);
}

const std::string& insert_table(const InsertForm& form) { return form.table; }

CompiledMutation compile_printed(const InsertForm& form, std::vector<Json>& params) {
  return std::move(*form.compile_plain(params));
}

SqlResult<std::shared_ptr<const CompiledMutation>> parse_write_shared(std::string_view sql,
                                                                      std::vector<Json>& params) {
  if (!starts_with_word(sql, "UPDATE") && !starts_with_word(sql, "DELETE") &&
      !starts_with_word(sql, "MATCH") && !edge_insert_text(sql)) {
    return std::shared_ptr<const CompiledMutation>();
  }
  thread_local StatementCache<WriteForms> cache;
  return cache.parse(sql, params, &params);
}

SqlResult<CompiledMutation> parse_mutation_cached(std::string_view sql, std::vector<Json> params) {
  if (row_insert_text(sql)) return insert_cache().parse(sql, std::move(params));
  // Only INSERT, UPDATE, DELETE and MATCH ... INSERT are kept: other
  // statements skip the bookkeeping.
  auto form = parse_write_shared(sql, params);
  if (!form.ok()) return std::move(form.error());
  if (!*form) return parse_mutation_inner(sql, std::move(params), /*rows_text=*/false);
  return CompiledMutation(**form);
}

}  // namespace tolvane::sql
