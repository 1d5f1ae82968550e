// The places of a parsed statement's parameter slots, and the binding of
// values there.
#include "sql/bind.h"

#include <string>
#include <type_traits>

#include "sql/compiled_mutation.h"
#include "sql/match_parse.h"
#include "sql/cond.h"
#include "sql/parser.h"
#include "sql/select_parse.h"

namespace tolvane::inline sql {

namespace {

// Every comparison other than = and <> counts as an ordering one. record_step_places files its
// slots as Range places, whose put remakes the step for the new threshold.
bool is_order_op(CmpOp op) { return op != CmpOp::Eq && op != CmpOp::Neq; }

// Returns a copy of path with more appended, leaving the caller's path as is, so each sibling gets
// its own path.
std::vector<uint32_t> extended(const std::vector<uint32_t>& path,
                               std::initializer_list<uint32_t> more) {
  std::vector<uint32_t> out = path;
  out.insert(out.end(), more);
  return out;
}

// The steps an And group of a WhereOr holds: one per kid of an And, else
// the one step of the condition (plan::lower_conds).
void record_group(const Cond& g, const std::vector<uint32_t>& path, uint32_t group,
                  std::vector<SlotPlace>& out) {
  // A group that is not an And holds a single step, at index 0 within the group. The group and
  // index pair is what step_at reads for a WhereOr.
  if (g.kind != CondKind::And) {
    record_step_places(g, extended(path, {group, 0}), out);
    return;
  }
  for (size_t i = 0; i < g.kids.size(); ++i) {
    record_step_places(g.kids[i], extended(path, {group, uint32_t(i)}), out);
  }
}

// Walks a place's path from the top-level list. A WhereOr consumes two entries (group, then step
// within it), and any other step consumes one (its nested steps). For example, path {2, 1, 0} with
// a WhereOr at 2 gives list[2].groups[1][0].
Step& step_at(StepList& list, const std::vector<uint32_t>& path) {
  Step* s = &list[path[0]];
  for (size_t k = 1; k < path.size(); ++k) {
    if (s->kind == StepKind::WhereOr) {
      s = &s->groups[path[k]][path[k + 1]];
      ++k;
    } else {
      s = &s->steps[path[k]];
    }
  }
  return *s;
}

// The binding of a number slot of a record holding x, lat, lon and a
// polygon (a Step or a Cond), or, in a Step, the id that is a VectorNear's
// k and the bounds of a WhereBetween.
template <class Record>
Binding number_binding(Record& r, NumberSlot::Of of, uint32_t param, uint32_t tok,
                       uint32_t vertex) {
  // X has no case of its own: it breaks out to the final return, which binds x.
  switch (of) {
    case NumberSlot::Of::Lat: return {Binding::At::Number, param, &r.lat, tok};
    case NumberSlot::Of::Lon: return {Binding::At::Number, param, &r.lon, tok};
    case NumberSlot::Of::VertexLat:
      return {Binding::At::Number, param, &r.polygon[vertex].first, tok};
    case NumberSlot::Of::VertexLon:
      return {Binding::At::Number, param, &r.polygon[vertex].second, tok};
    case NumberSlot::Of::X: break;
    case NumberSlot::Of::K:
      // In a Step, the k of a VectorNear is held in id, while a Cond has a field k.
      if constexpr (std::is_same_v<Record, Step>) {
        return {Binding::At::NearK, param, &r.id, tok};
      } else {
        return {Binding::At::NearK, param, &r.k, tok};
      }
    // Low and High bind the whole record, because put sets a bound by remaking the WhereBetween
    // through rebound.
    case NumberSlot::Of::Lo: return {Binding::At::Low, param, &r, tok};
    case NumberSlot::Of::Hi: return {Binding::At::High, param, &r, tok};
  }
  return {Binding::At::Number, param, &r.x, tok};
}

// The bindings of the records of a graph statement's conditions (never a
// BETWEEN: their grammar has none).
void cond_bindings(std::vector<Cond>& conds, std::vector<Binding>& out) {
  // Each binding points into c's members, so conds must not grow, shrink or move while the
  // bindings are in use.
  for (Cond& c : conds) {
    for (const ParamSlot& s : c.slots) {
      out.push_back({Binding::At::Value, s.param, &c.values[s.value]});
    }
    if (c.text_param) out.push_back({Binding::At::Text, *c.text_param, &c.text});
    for (const NumberSlot& n : c.number_slots) {
      out.push_back(number_binding(c, n.of, n.slot.param, n.slot.tok, n.vertex));
    }
  }
}

// A WhereBetween made again with `bound` (the lower one, or with `high` the
// upper one) replacing the one it holds; what its field was bound to stays.
void rebound(Step& s, const Json& bound, bool high) {
  // When values has two entries, the bound that is kept is read from there; otherwise it comes
  // from lo or hi. For example, replacing the upper bound of a step with values {1, 5} remakes it
  // with lo 1 and the new upper bound.
  const bool exact = s.values.size() == 2;
  Json lo = high ? (exact ? s.values[0] : Json(s.lo)) : bound;
  Json hi = high ? bound : (exact ? s.values[1] : Json(s.hi));
  // where_between builds a fresh step, so field and items are moved out first, and items are put
  // back afterwards.
  std::string f = std::move(s.field);
  auto items = std::move(s.items);
  s = Step::where_between(std::move(f), lo, hi);
  s.items = std::move(items);
}

void start_binding(MatchStart& st, std::optional<uint32_t> param, std::vector<Binding>& out) {
  // A start with no parameter gets no binding. Among the rest, a Keyed start takes the parameter
  // as its key text, a One start has it hashed into id when put, and any other kind gets no
  // binding.
  if (!param) return;
  if (st.kind == MatchStart::Kind::Keyed) {
    out.push_back({Binding::At::Text, *param, &st.key});
  } else if (st.kind == MatchStart::Kind::One) {
    out.push_back({Binding::At::Hash, *param, &st});
  }
}

void count_binding(std::optional<uint64_t>& count, const std::optional<CheckedSlot>& slot,
                   std::vector<Binding>& out) {
  // &*count needs count to hold a value whenever the slot is set.
  if (slot) out.push_back({Binding::At::Count, slot->param, &*count, slot->tok});
}

// The bounds of a depth range and the slots that give them: a HopSpec's or
// a ShortestWalk's (whose max_len a range always sets).
struct DepthRange {
  // These are references into the owner, so put writes a bound in place and check reads the bounds
  // as written.
  uint32_t& min;
  uint32_t& max;
  const std::optional<CheckedSlot>& min_slot;
  const std::optional<CheckedSlot>& max_slot;
};
DepthRange depth_range(HopSpec& h) { return {h.min_depth, h.max_depth, h.min_slot, h.max_slot}; }
DepthRange depth_range(ShortestWalk& w) {
  return {w.min_len, *w.max_len, w.min_slot, w.max_slot};
}
DepthRange depth_range(const Binding& b) {
  // The binding's kind picks the owner's type: Depth targets a HopSpec, and any other kind a
  // ShortestWalk.
  return b.at == Binding::At::Depth ? depth_range(*static_cast<HopSpec*>(b.target))
                                    : depth_range(*static_cast<ShortestWalk*>(b.target));
}

// The depths that parameters give: one binding per parameter written (*$n
// gives both bounds from one).
template <class Owner>
void depth_bindings(Owner& owner, Binding::At at, std::vector<Binding>& out) {
  if (!owner.min_slot && !owner.max_slot) return;
  const DepthRange d = depth_range(owner);
  if (d.min_slot) out.push_back({at, d.min_slot->param, &owner, d.min_slot->tok});
  // When both bounds come from one slot (*$n), the slots compare equal and only one binding is
  // made. put then sets min and max from it, because both slots carry its tok.
  if (d.max_slot && d.max_slot != d.min_slot) {
    out.push_back({at, d.max_slot->param, &owner, d.max_slot->tok});
  }
}

void hop_bindings(std::vector<HopSpec>& hops, std::vector<Binding>& out) {
  for (HopSpec& h : hops) depth_bindings(h, Binding::At::Depth, out);
}

void math_bindings(MathExpr& e, std::vector<Binding>& out) {
  // Binds num when a parameter stands there, then does the same for every argument, at any depth.
  if (e.param) out.push_back({Binding::At::Number, *e.param, &e.num});
  for (MathExpr& a : e.args) math_bindings(a, out);
}

// The number of a score expression a number slot gives: its lat, its lon,
// else num (X: the constant or a BM25_NORM k).
double* score_number(ScoreExpr& e, NumberSlot::Of of) {
  // Lat and Lon pick their own fields; every other slot kind binds num.
  return of == NumberSlot::Of::Lat ? &e.lat : of == NumberSlot::Of::Lon ? &e.lon : &e.num;
}

void item_bindings(std::vector<MatchReturnItem>& items, std::vector<Binding>& out) {
  // Only the expression of each item is bound; the alias is left alone.
  for (auto& [item, alias] : items) math_bindings(item.expr, out);
}

// The bindings of a score expression's tagged members (a graph query's
// score ordering holds it as parsed).
void score_bindings(ScoreExpr& e, std::vector<Binding>& out) {
  // The query text, the vector and the number slots of this node are bound first, then each
  // argument recursively.
  if (e.query_param) out.push_back({Binding::At::Text, *e.query_param, &e.query});
  if (e.vec_slot) out.push_back({Binding::At::Vector, e.vec_slot->param, &e.vec, e.vec_slot->tok});
  for (const NumberSlot& n : e.number_slots) {
    out.push_back({Binding::At::Number, n.slot.param, score_number(e, n.of), n.slot.tok});
  }
  for (ScoreExpr& a : e.args) score_bindings(a, out);
}

void arm_bindings(MatchAggStmt& m, std::vector<Binding>& out) {
  // The arm's own limit, start, hops, returns, conditions and score order come first. If
  // with_stages is set, each stage's start, hops, outputs and destination conditions follow.
  count_binding(m.limit, m.limit_slot, out);
  start_binding(m.start, m.start_key_param, out);
  hop_bindings(m.hops, out);
  item_bindings(m.returns, out);
  cond_bindings(m.dest_wheres, out);
  cond_bindings(m.func_filters, out);
  if (m.score_order) score_bindings(m.score_order->first, out);
  if (!m.with_stages) return;
  for (WithStage& st : *m.with_stages) {
    start_binding(st.start, st.start_key_param, out);
    hop_bindings(st.hops, out);
    item_bindings(st.outputs, out);
    cond_bindings(st.dest_wheres, out);
  }
}

void endpoint_binding(KeyedEndpoint& e, std::vector<Binding>& out) {
  // Binds the endpoint's key text only when a parameter stands there.
  if (e.key_param) out.push_back({Binding::At::Text, *e.key_param, &e.key});
}

// The score expression at a Score place's path.
ScoreExpr& score_at(StepList& list, const std::vector<uint32_t>& path) {
  // path[0] is the step, and path[1] names the holder (sort expression, item score or projection).
  // path[2] is the item or projection index, and each later entry goes one args level down. A
  // SortExpr path carries a 0 at path[2] (from record_tail_places) that is never read.
  Step& s = list[path[0]];
  ScoreExpr* e = path[1] == SlotPlace::SortExpr   ? &s.expr
                 : path[1] == SlotPlace::ItemScore ? &s.items[path[2]].score
                                                   : &s.projections[path[2]].first;
  for (size_t k = 3; k < path.size(); ++k) e = &e->args[path[k]];
  return *e;
}

// The binding of a place in a score expression.
Binding score_binding(StepList& steps, const SlotPlace& p) {
  ScoreExpr& e = score_at(steps, p.path);
  // Any score place other than text or vector is a number, and its value field carries the
  // NumberSlot::Of.
  if (p.at == SlotPlace::At::ScoreText) return {Binding::At::Text, p.param, &e.query};
  if (p.at == SlotPlace::At::ScoreVector) return {Binding::At::Vector, p.param, &e.vec, p.tok};
  return {Binding::At::Number, p.param, score_number(e, NumberSlot::Of(p.value)), p.tok};
}

// The bindings of places in steps (and, for an UPDATE, in its SET values).
void step_bindings(StepList& steps, std::span<const SlotPlace> places,
                   std::vector<std::pair<std::string, Json>>* assignments,
                   std::vector<Binding>& out) {
  // assignments is read only for Set places, so a caller that passes null must have no Set place.
  for (const SlotPlace& p : places) {
    if (p.at == SlotPlace::At::Set) {
      out.push_back({Binding::At::Value, p.param, &(*assignments)[p.value].second});
      continue;
    }
    if (p.at == SlotPlace::At::ScoreText || p.at == SlotPlace::At::ScoreVector ||
        p.at == SlotPlace::At::ScoreNumber) {
      out.push_back(score_binding(steps, p));
      continue;
    }
    // Every remaining kind names a step. In the last two branches the value is bound in place:
    // WhereEq and WhereNeq hold a single value, and other steps hold one of values, chosen by
    // index.
    Step& s = step_at(steps, p.path);
    if (p.at == SlotPlace::At::Number) {
      out.push_back(number_binding(s, NumberSlot::Of(p.value), p.param, p.tok, p.vertex));
    } else if (p.at == SlotPlace::At::Count) {
      out.push_back({Binding::At::Count, p.param, &s.id, p.tok});
    } else if (p.at == SlotPlace::At::Vector) {
      out.push_back({Binding::At::Vector, p.param, &s.vec, p.tok});
    } else if (p.at == SlotPlace::At::Text) {
      out.push_back({Binding::At::Text, p.param, &s.text});
    } else if (p.at == SlotPlace::At::Range) {
      out.push_back({Binding::At::Range, p.param, &s});
    } else if (s.kind == StepKind::WhereEq || s.kind == StepKind::WhereNeq) {
      out.push_back({Binding::At::Value, p.param, &s.value});
    } else {
      out.push_back({Binding::At::Value, p.param, &s.values[p.value]});
    }
  }
}

// The bindings of the slugs of edges' ends.
template <class Edge>
void end_bindings(std::vector<Edge>& edges, std::span<const SlotPlace> places,
                  std::vector<Binding>& out) {
  for (const SlotPlace& p : places) {
    // p.value indexes the edge. A From place binds the edge's from slug, and any other place its
    // to slug.
    Edge& e = edges[p.value];
    out.push_back({Binding::At::Text, p.param, p.at == SlotPlace::At::From ? &e.from : &e.to});
  }
}

// The bindings of the holes of an edge's property map.
void meta_bindings(const PropertyHoles& holes, Binding::At at, void* owner,
                   std::vector<Binding>& out) {
  // Makes one binding per hole, all pointing at the owner and told apart by tok. put_meta then
  // writes the whole map text again.
  for (const CheckedSlot& h : holes.holes) out.push_back({at, h.param, owner, h.tok});
}

// Writes v at the hole of `owner`'s property map whose parameter stands at
// tok, and the map's text anew.
template <class Owner>
void put_meta(Owner& owner, uint32_t tok, const Json& v) {
  // Builds the text as pieces[0], values[0], pieces[1], and so on up to the last piece, so pieces
  // has one more entry than holes. Values put earlier stay in values, so the text holds every hole
  // filled so far.
  PropertyHoles& m = owner.meta_holes;
  std::string text = m.pieces.front();
  for (size_t i = 0; i < m.holes.size(); ++i) {
    if (m.holes[i].tok == tok) m.values[i] = v.dump();
    text += m.values[i];
    text += m.pieces[i + 1];
  }
  owner.meta = std::move(text);
}

}  // namespace

Cond with_slot(Cond c, std::optional<uint32_t> param) {
  // The slot points at value 0 of the condition.
  if (param) c.slots.push_back({0, *param});
  return c;
}

Cond with_number(Cond c, NumberSlot::Of of, const std::optional<CheckedSlot>& slot) {
  if (slot) c.number_slots.push_back({of, *slot});
  return c;
}

Cond with_point(Cond c, const std::optional<CheckedSlot> (&point)[2]) {
  // point[0] gives the longitude and point[1] the latitude.
  c = with_number(std::move(c), NumberSlot::Of::Lon, point[0]);
  return with_number(std::move(c), NumberSlot::Of::Lat, point[1]);
}

void record_step_places(const Cond& c, const std::vector<uint32_t>& path,
                        std::vector<SlotPlace>& out) {
  // Number slots are recorded for any kind of condition before the switch.
  for (const NumberSlot& n : c.number_slots) {
    out.push_back(
        {SlotPlace::At::Number, n.slot.param, uint32_t(n.of), path, n.slot.tok, n.vertex});
  }
  switch (c.kind) {
    case CondKind::Compare:
    case CondKind::In:
    case CondKind::ArrayContains: {
      // A Compare with an ordering operator is recorded as a Range, so put remakes the step. The
      // values of =, <>, IN and array contains are bound in place instead.
      const bool range = c.kind == CondKind::Compare && is_order_op(c.op);
      for (const ParamSlot& s : c.slots) {
        out.push_back({range ? SlotPlace::At::Range : SlotPlace::At::Value, s.param, s.value, path});
      }
      return;
    }
    case CondKind::Like:
    case CondKind::SearchFilter:
    case CondKind::Bm25Filter:
      if (c.text_param) out.push_back({SlotPlace::At::Text, *c.text_param, 0, path});
      return;
    case CondKind::VectorNear:
      if (c.vec_slot) out.push_back({SlotPlace::At::Vector, c.vec_slot->param, 0, path, c.vec_slot->tok});
      return;
    // Not descends with index 0. An And's kids become the steps of group 0, and each kid of an Or
    // is a group of its own.
    case CondKind::Not: record_step_places(c.kids.front(), extended(path, {0}), out); return;
    case CondKind::And: record_group(c, path, 0, out); return;
    case CondKind::Or:
      for (size_t g = 0; g < c.kids.size(); ++g) record_group(c.kids[g], path, uint32_t(g), out);
      return;
    default: return;  // no value of these is a slot
  }
}

namespace {

void record_score_places(const ScoreExpr& e, const std::vector<uint32_t>& path,
                         std::vector<SlotPlace>& out) {
  // The path grows by one index for each level of args, matching score_at's walk.
  if (e.query_param) out.push_back({SlotPlace::At::ScoreText, *e.query_param, 0, path});
  if (e.vec_slot) {
    out.push_back({SlotPlace::At::ScoreVector, e.vec_slot->param, 0, path, e.vec_slot->tok});
  }
  for (const NumberSlot& n : e.number_slots) {
    out.push_back({SlotPlace::At::ScoreNumber, n.slot.param, uint32_t(n.of), path, n.slot.tok});
  }
  for (size_t a = 0; a < e.args.size(); ++a) {
    record_score_places(e.args[a], extended(path, {uint32_t(a)}), out);
  }
}

}  // namespace

void record_list_places(const Cond& c, const std::vector<uint32_t>& prefix, uint32_t first,
                        std::vector<SlotPlace>& out) {
  // The kids of a top-level And take consecutive step indices from first. For example, with first
  // 3 and three kids the paths end in 3, 4 and 5.
  if (c.kind != CondKind::And) {
    record_step_places(c, extended(prefix, {first}), out);
    return;
  }
  for (size_t i = 0; i < c.kids.size(); ++i) {
    record_step_places(c.kids[i], extended(prefix, {first + uint32_t(i)}), out);
  }
}

void record_tail_places(const StepList& steps, const TailSlots& slots,
                        std::vector<SlotPlace>& out) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const StepKind k = steps[i].kind;
    const auto held = [&](SlotPlace::ScoreHolder holder, size_t j) {
      return std::vector<uint32_t>{uint32_t(i), holder, uint32_t(j)};
    };
    for (size_t j = 0; j < steps[i].projections.size(); ++j) {
      // Score places are recorded for each projection, for a SortByExpr's expression, and for
      // items of kind Score only.
      record_score_places(steps[i].projections[j].first, held(SlotPlace::Projection, j), out);
    }
    if (k == StepKind::SortByExpr) record_score_places(steps[i].expr, held(SlotPlace::SortExpr, 0), out);
    for (size_t j = 0; j < steps[i].items.size(); ++j) {
      if (steps[i].items[j].kind != Item::Kind::Score) continue;
      record_score_places(steps[i].items[j].score, held(SlotPlace::ItemScore, j), out);
    }
    // Only SortByVector, Skip and Take steps draw from the tail slots (the vector, offset and
    // limit). Any step of one of those kinds records that same slot.
    const std::optional<CheckedSlot>& slot = k == StepKind::SortByVector ? slots.vector
                                             : k == StepKind::Skip       ? slots.offset
                                             : k == StepKind::Take       ? slots.limit
                                                                         : std::nullopt;
    if (!slot) continue;
    const auto at = k == StepKind::SortByVector ? SlotPlace::At::Vector : SlotPlace::At::Count;
    // The path is the step index alone. A Count place binds the step's id, and a Vector place its
    // vec.
    out.push_back({at, slot->param, 0, {uint32_t(i)}, slot->tok});
  }
}

SqlStatus Binding::check(std::span<const Json> values) const {
  // The binding's own parameter must have an entry in values.
  const Json& v = values[param];
  // A count must convert through usize_of. put later converts the same value again without testing
  // it.
  if (at == At::Count) TV_TRY(usize_of(v.number()));
  if (at == At::NearK) {
    SQL_ASSIGN(uint64_t k, usize_of(v.number()));
    TV_TRY(check_vector_near_k(k));
  }
  // The parameter's number counted from 1 goes to the check along with the value.
  if (at == At::Vector) TV_TRY(check_f32_array(v, uint64_t(param) + 1));
  if (at == At::Depth || at == At::PathDepth) {
    // The range as the parse checks it: both bounds, each from its
    // parameter or as written.
    const DepthRange d = depth_range(*this);
    // A bound comes from its parameter when it has one, else as written. For example, *$1 with $1
    // = 3 checks the range 3 to 3.
    auto bound = [&](const std::optional<CheckedSlot>& s, uint32_t written) {
      return s ? depth_bound(values[s->param].number()) : written;
    };
    TV_TRY(check_depth_range(bound(d.min_slot, d.min), bound(d.max_slot, d.max)));
  }
  return {};
}

void Binding::put(const Json& v) const {
  switch (at) {
    case At::Count:
    // usize_of is read without a test here, because check has already passed this value.
    case At::NearK: *static_cast<uint64_t*>(target) = *usize_of(v.number()); return;
    case At::Number: *static_cast<double*>(target) = v.number(); return;
    case At::Low:
    case At::High: rebound(*static_cast<Step*>(target), v, at == At::High); return;
    case At::Vector: f32_array_into(v, *static_cast<std::vector<float>*>(target)); return;
    case At::Value: {
      // A string over a string reuses the held one's memory.
      Json& held = *static_cast<Json*>(target);
      if (held.is_string() && v.is_string()) {
        held.str().assign(v.str());
      } else {
        held = v;
      }
      return;
    }
    case At::Range: {
      // The step is made again for the new threshold; what its field was
      // bound to (a HAVING test's aggregate) stays.
      Step& s = *static_cast<Step*>(target);
      std::string f = std::move(s.field);
      auto items = std::move(s.items);
      switch (s.kind) {
        case StepKind::WhereGt: s = Step::where_gt(std::move(f), v); break;
        case StepKind::WhereLt: s = Step::where_lt(std::move(f), v); break;
        case StepKind::WhereGte: s = Step::where_gte(std::move(f), v); break;
        // Any kind other than the three above is remade as a WhereLte.
        default: s = Step::where_lte(std::move(f), v); break;
      }
      s.items = std::move(items);
      return;
    }
    case At::Text: static_cast<std::string*>(target)->assign(v.str()); return;
    case At::EdgeMeta: put_meta(*static_cast<EdgeInsert*>(target), tok, v); return;
    case At::MatchMeta:
      put_meta(*static_cast<CompiledMutation::MatchInsertEdges*>(target), tok, v);
      return;
    case At::Target: {
      auto& m = *static_cast<CompiledMutation::MatchInsertEdges*>(target);
      // target_key pairs a prefix with the key text. The key is overwritten, and target is rebuilt
      // as prefix/key; for example, prefix users and key 7 give users/7.
      m.target_key->second.assign(v.str());
      m.target = m.target_key->first + "/" + v.str();
      return;
    }
    case At::Depth:
    case At::PathDepth: {
      const DepthRange d = depth_range(*this);
      const uint32_t bound = depth_bound(v.number());
      // A single binding from *$n carries the tok of both slots, so it sets both bounds.
      if (d.min_slot && d.min_slot->tok == tok) d.min = bound;
      if (d.max_slot && d.max_slot->tok == tok) d.max = bound;
      return;
    }
    case At::Hash: {
      MatchStart& st = *static_cast<MatchStart*>(target);
      // The text is not kept; only its match_name_hash is stored, in id.
      st.id = match_name_hash(v.str());
      return;
    }
  }
}

std::vector<Binding> bindings_of(MatchOrAgg& form) {
  // Step places come first, then each arm's bindings. A shortest-path form also binds its
  // endpoints, returns, depth range, predicates and limit.
  std::vector<Binding> out;
  step_bindings(form.steps, form.places, nullptr, out);
  for (MatchAggStmt& m : form.arms) arm_bindings(m, out);
  if (form.kind == MatchOrAgg::Kind::ShortestPath) {
    endpoint_binding(form.shortest.start, out);
    endpoint_binding(form.shortest.end, out);
    item_bindings(form.shortest.returns, out);
    depth_bindings(form.shortest.walk, Binding::At::PathDepth, out);
    cond_bindings(form.shortest.predicates, out);
    count_binding(form.shortest.limit, form.shortest.limit_slot, out);
  }
  return out;
}

std::vector<Binding> bindings_of(CompiledMutation& form, std::span<const SlotPlace> places) {
  std::vector<Binding> out;
  // Binds places for whichever mutation kind the form holds; a form of any kind not tested here
  // yields an empty list.
  if (form.is<CompiledMutation::Delete>()) {
    step_bindings(form.as<CompiledMutation::Delete>().steps, places, nullptr, out);
  } else if (form.is<CompiledMutation::Update>()) {
    auto& u = form.as<CompiledMutation::Update>();
    step_bindings(u.steps, places, &u.assignments, out);
  } else if (form.is<CompiledMutation::MatchInsertEdges>()) {
    auto& m = form.as<CompiledMutation::MatchInsertEdges>();
    step_bindings(m.steps, places, nullptr, out);
    meta_bindings(m.meta_holes, Binding::At::MatchMeta, &m, out);
    if (m.target_key_param) out.push_back({Binding::At::Target, *m.target_key_param, &m});
  } else if (form.is<CompiledMutation::InsertEdges>()) {
    auto& edges = form.as<CompiledMutation::InsertEdges>().edges;
    end_bindings(edges, places, out);
    for (EdgeInsert& e : edges) meta_bindings(e.meta_holes, Binding::At::EdgeMeta, &e, out);
  } else if (form.is<CompiledMutation::DeleteEdges>()) {
    end_bindings(form.as<CompiledMutation::DeleteEdges>().edges, places, out);
  }
  return out;
}

SqlStatus bind_values(std::span<const Binding> bindings, std::span<const Json> values) {
  // There are two passes: every binding is checked before any is put, so a value that fails leaves
  // the form unwritten.
  for (const Binding& b : bindings) TV_TRY(b.check(values));
  for (const Binding& b : bindings) b.put(values[b.param]);
  return {};
}

}  // namespace tolvane::sql
