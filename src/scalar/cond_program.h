// A condition step (a field test, WhereIsNull, WhereNot, WhereOr and what
// they nest) compiled once for evaluation on many rows: the item each test
// reads is made ready up front (scalar::FieldExpr), so a row costs only its
// tests. The row itself comes from a provider the caller passes, asked only
// when a test needs it, so a caller that must read and parse a document does
// it at most once per row however many tests the tree holds.
#pragma once
#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "plan/step.h"
#include "scalar/compare.h"
#include "scalar/field_expr.h"
#include "util/json.h"

namespace tolvane::inline scalar {

class CondProgram {
 public:
  // empty_not: the value of a WhereNot without an operand (each enclosing
  // WhereNot negates it as usual).
  CondProgram(const Step& step, bool empty_not);

  // row() gives the row (nullptr when there is none) and may be called more
  // than once; other(step) answers every leaf that is neither a field test
  // (WhereEq .. Like) nor WhereIsNull.
  template <class Row, class Other>
  bool eval(Row&& row, Other&& other) const {
    auto leaf = [&row](const Step& s, const FieldExpr& field) {
      const Json* r = row();
      std::optional<Json> scratch;
      return leaf_test(s, r ? field.eval_ref(*r, scratch) : nullptr);
    };
    return eval_node(root_, leaf, other);
  }
  // The same walk with the field and null tests answered by
  // leaf(step, field), where field evaluates the step's item, or by
  // leaf(index, step, field) where index numbers the tests in tree order
  // from 0 (see for_each_leaf).
  template <class Leaf, class Other>
  bool eval_leaves(Leaf&& leaf, Other&& other) const {
    return eval_node(root_, leaf, other);
  }
  // The walk over n rows at once, for a program without leaves answered by
  // `other`: leaf(index, step, field, out) sets out to the test's outcome on
  // each row (n bytes, 0 or 1); out gets the condition's outcome on each row.
  template <class Leaf>
  void eval_columns(size_t n, Leaf&& leaf, std::vector<uint8_t>& out) const {
    columns_node(root_, n, leaf, out);
  }
  // Calls f(index, step, field) for each field and null test, in tree order.
  template <class F>
  void for_each_leaf(F&& f) const {
    visit_leaves(root_, f);
  }
  size_t leaf_count() const { return leaves_; }
  // The outcome of a field test (WhereEq .. Like) or WhereIsNull step given
  // its field's value (nullptr when missing).
  static bool leaf_test(const Step& s, const Json* v) {
    if (s.kind != StepKind::WhereIsNull) return field_test(s, v);
    const bool null_like = !v || v->is_null();
    return s.flag ? !null_like : null_like;
  }

  // True when some leaf is answered by `other`.
  bool has_other_leaves() const { return has_other_; }
  // The top-level members the field and null tests read, sorted and without
  // repeats, when each test's value is decided by named members (a plain
  // key, a JSON path, or a computed item over such members), so that a row
  // holding only these members gives every test the same answer as the
  // whole document; none otherwise.
  const std::optional<std::vector<std::string>>& row_members() const { return members_; }
  // Calls f(step) for each leaf answered by `other`, in tree order.
  template <class F>
  void for_each_other_leaf(F&& f) const {
    visit_other(root_, f);
  }

 private:
  struct Node {
    enum class Op : uint8_t { Test, IsNull, Not, Or, Const, Other };
    Op op = Op::Const;
    const Step* step = nullptr;
    bool value = false;                  // Const
    uint32_t leaf = 0;                   // Test, IsNull: the test's index
    std::optional<FieldExpr> field;      // Test, IsNull
    std::vector<Node> inner;             // Not: the operand
    std::vector<std::vector<Node>> groups;  // Or: any group whose members all hold
  };

  Node compile(const Step& s, bool empty_not);

  template <class Leaf, class Other>
  bool eval_node(const Node& n, Leaf& leaf, Other& other) const {
    switch (n.op) {
      case Node::Op::Const: return n.value;
      case Node::Op::Not: return !eval_node(n.inner.front(), leaf, other);
      case Node::Op::Or:
        for (const auto& group : n.groups) {
          bool all = true;
          for (const Node& m : group) {
            if (!eval_node(m, leaf, other)) {
              all = false;
              break;
            }
          }
          if (all) return true;
        }
        return false;
      case Node::Op::Test:
      case Node::Op::IsNull:
        if constexpr (std::is_invocable_v<Leaf&, size_t, const Step&, const FieldExpr&>) {
          return leaf(size_t(n.leaf), *n.step, *n.field);
        } else {
          return leaf(*n.step, *n.field);
        }
      case Node::Op::Other: return other(*n.step);
    }
    return false;
  }

  template <class Leaf>
  void columns_node(const Node& n, size_t rows, Leaf& leaf, std::vector<uint8_t>& out) const {
    switch (n.op) {
      case Node::Op::Const: out.assign(rows, n.value ? 1 : 0); return;
      case Node::Op::Test:
      case Node::Op::IsNull:
        out.resize(rows);
        leaf(size_t(n.leaf), *n.step, *n.field, out);
        return;
      case Node::Op::Not:
        columns_node(n.inner.front(), rows, leaf, out);
        for (uint8_t& b : out) b ^= 1;
        return;
      case Node::Op::Or: {
        if (n.groups.size() == 1 && !n.groups.front().empty()) {
          // An AND alone: its members' outcomes joined in out.
          const std::vector<Node>& group = n.groups.front();
          columns_node(group.front(), rows, leaf, out);
          std::vector<uint8_t> one;
          for (size_t g = 1; g < group.size(); ++g) {
            columns_node(group[g], rows, leaf, one);
            and_into(out.data(), one.data(), rows);
          }
          return;
        }
        out.assign(rows, 0);
        std::vector<uint8_t> all, one;
        for (const auto& group : n.groups) {
          all.assign(rows, 1);
          for (const Node& m : group) {
            columns_node(m, rows, leaf, one);
            and_into(all.data(), one.data(), rows);
          }
          uint8_t* o = out.data();
          const uint8_t* a = all.data();
          for (size_t i = 0; i < rows; ++i) o[i] |= a[i];
        }
        return;
      }
      case Node::Op::Other: out.assign(rows, 0); return;  // not for such programs
    }
  }

  // out[i] &= in[i] for i below n (bytes through pointers, so that no
  // store is taken to change a vector's own pointer).
  static void and_into(uint8_t* out, const uint8_t* in, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] &= in[i];
  }

  template <class F>
  void visit_other(const Node& n, F& f) const {
    if (n.op == Node::Op::Other) f(*n.step);
    for (const Node& m : n.inner) visit_other(m, f);
    for (const auto& g : n.groups) {
      for (const Node& m : g) visit_other(m, f);
    }
  }

  template <class F>
  void visit_leaves(const Node& n, F& f) const {
    if (n.op == Node::Op::Test || n.op == Node::Op::IsNull) f(size_t(n.leaf), *n.step, *n.field);
    for (const Node& m : n.inner) visit_leaves(m, f);
    for (const auto& g : n.groups) {
      for (const Node& m : g) visit_leaves(m, f);
    }
  }

  Node root_;
  bool has_other_ = false;
  uint32_t leaves_ = 0;
  std::optional<std::vector<std::string>> members_ = std::vector<std::string>{};
};

}  // namespace tolvane::scalar
