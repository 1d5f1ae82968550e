// Running the statements of the corpus (query_corpus.h): the answer of the
// read path that DB.query takes, the answers of each MATCH arm through the
// executor with and without its short-cuts, and their texts.
#pragma once
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/dispatch.h"
#include "exec/explain_query.h"
#include "query/match_exec.h"
#include "query/multi_from.h"
#include "query/shortest_select.h"
#include "query/planner.h"
#include "query/result_set.h"
#include "query_corpus.h"
#include "sql/select_parse.h"

namespace tolvane::test_support {

// A statement's answer: its rows (slug, payload text) or its error text.
struct CorpusAnswer {
  std::optional<std::string> error;
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;

  friend bool operator==(const CorpusAnswer&, const CorpusAnswer&) = default;
};

namespace corpus_detail {

// The value of a column that changes from run to run, replaced by its kind.
inline void mask_row(std::optional<std::string>& payload, const std::vector<std::string>& varying) {
  if (!payload || varying.empty()) return;
  auto parsed = Json::parse(*payload);
  if (!parsed.ok() || !parsed->is_object()) return;
  for (auto& [k, v] : parsed->obj()) {
    if (v.is_null() || std::find(varying.begin(), varying.end(), k) == varying.end()) continue;
    v = Json(v.is_string() ? "<some text>" : v.is_number() ? "<some number>" : "<other>");
  }
  *payload = parsed->dump();
}

inline CorpusAnswer masked(CorpusAnswer a, const CorpusQuery& q) {
  for (auto& row : a.rows) mask_row(row.second, q.varying);
  return a;
}

inline CorpusAnswer of_hits(const HitList& hits, const CorpusQuery& q) {
  CorpusAnswer a;
  for (const Hit& h : hits) {
    a.rows.emplace_back(h.slug, h.payload ? std::optional(h.payload->dump()) : std::nullopt);
  }
  return masked(std::move(a), q);
}

inline CorpusAnswer of_result(const sql::SqlResult<HitList>& hits, const CorpusQuery& q) {
  if (!hits.ok()) return CorpusAnswer{hits.error().message(), {}};
  return of_hits(hits.value(), q);
}

inline CorpusAnswer of_texts(std::vector<TextHit> texts, const CorpusQuery& q) {
  CorpusAnswer a;
  for (TextHit& t : texts) a.rows.emplace_back(std::move(t.slug), std::move(t.payload));
  return masked(std::move(a), q);
}

}  // namespace corpus_detail

// The answer DB.query gives: the statement through the read dispatch (and
// the statement cache), its rows collected as text.
inline CorpusAnswer read_answer(const CoreDB& db, const CorpusQuery& q) {
  auto set = exec::read_query_params(db, q.sql, q.params);
  if (!set.ok()) return CorpusAnswer{set.error().message(), {}};
  query::Set& s = set.value();
  if (s.hits) return corpus_detail::of_hits(*s.hits, q);
  if (s.texts) return corpus_detail::of_texts(std::move(*s.texts), q);
  return corpus_detail::of_texts(query::Set::collect_text(std::move(s)), q);
}

// The same statement's rows as values (Set::collect, each payload's dump):
// the rows of read_answer for every plain SELECT.
inline CorpusAnswer value_answer(const CoreDB& db, const CorpusQuery& q) {
  auto set = exec::read_query_params(db, q.sql, q.params);
  if (!set.ok()) return CorpusAnswer{set.error().message(), {}};
  return corpus_detail::of_hits(query::Set::collect(std::move(set.value())), q);
}

// The same statement's rows as values on the plain route: every step run
// by its own operator, no index seed, the plainest collect route
// (PlanOptions::general).
inline CorpusAnswer general_answer(const CoreDB& db, const CorpusQuery& q) {
  auto set = exec::read_query_params(db, q.sql, q.params);
  if (!set.ok()) return CorpusAnswer{set.error().message(), {}};
  const query::Set& s = set.value();
  if (s.hits || s.texts || !s.db) {
    return corpus_detail::of_hits(query::Set::collect(std::move(set.value())), q);
  }
  const StepList& steps = s.step_list();
  return corpus_detail::of_hits(
      query::collect_planned(db, steps, query::plan_select(db, steps, PlanOptions{true})), q);
}

// The statement's form, or none when it does not parse.
inline std::optional<sql::MatchOrAgg> parsed_form(const CorpusQuery& q) {
  auto parsed = sql::parse_match_or_agg_inner(q.sql, q.params);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed.value());
}

// The answers of each arm of a SELECT ... FROM MATCH (or of each arm of a
// UNION of them), through the executor as the statement's own route picks
// (rows as text, as the dispatch runs one arm), as values, and with every
// short-cut off: three answers per arm.
struct ArmAnswers {
  CorpusAnswer text, values, general;
};

inline std::vector<ArmAnswers> match_arm_answers(const CoreDB& db, const CorpusQuery& q,
                                                 const sql::MatchOrAgg& form) {
  using corpus_detail::of_result;
  std::vector<ArmAnswers> out;
  for (const MatchAggStmt& arm : form.arms) {
    ArmAnswers a;
    auto texts = query::execute_match_agg_text(db, arm);
    a.text = texts.ok() ? corpus_detail::of_texts(texts.value().hits(), q)
                        : CorpusAnswer{texts.error().message(), {}};
    MatchBudget plain_budget, general_budget;
    a.values = of_result(query::execute_match_agg(db, arm, plain_budget, PlanOptions{}), q);
    a.general =
        of_result(query::execute_match_agg(db, arm, general_budget, PlanOptions{true}), q);
    out.push_back(std::move(a));
  }
  return out;
}

// The answers of a shortest-path or several-FROM statement as the planner
// routes it and with every short-cut off.
struct GraphFormAnswers {
  CorpusAnswer planned, general;
};

inline GraphFormAnswers graph_form_answers(const CoreDB& db, const CorpusQuery& q,
                                           const sql::MatchOrAgg& form) {
  using corpus_detail::of_result;
  GraphFormAnswers a;
  if (form.kind == sql::MatchOrAgg::Kind::ShortestPath) {
    auto answer = [&](PlanOptions opts) {
      auto texts = query::execute_shortest_select(db, form.shortest, opts);
      return texts.ok() ? corpus_detail::of_texts(std::move(texts.value()), q)
                        : CorpusAnswer{texts.error().message(), {}};
    };
    a.planned = answer(PlanOptions{});
    a.general = answer(PlanOptions{true});
  } else {
    MatchBudget plain_budget, general_budget;
    a.planned = of_result(query::execute_multi_from(db, form.multi, plain_budget), q);
    a.general = of_result(
        query::execute_multi_from(db, form.multi, general_budget, PlanOptions{true}), q);
  }
  return a;
}

// One line per row ("slug payload"), or the error.
inline std::string answer_text(const CorpusAnswer& a) {
  if (a.error) return "error: " + *a.error;
  std::string out;
  for (const auto& [slug, payload] : a.rows) {
    out += slug + " " + payload.value_or("(no payload)") + "\n";
  }
  return out.empty() ? "(no rows)" : out;
}

// The rows in a fixed order, for comparing answers as multisets.
inline CorpusAnswer sorted(CorpusAnswer a) {
  std::sort(a.rows.begin(), a.rows.end());
  return a;
}

}  // namespace tolvane::test_support
