// Compilation of condition steps.
#include "scalar/cond_program.h"

#include <algorithm>

namespace tolvane::inline scalar {

namespace {

// The field tests form one contiguous range of StepKind, from WhereEq through Like, so a single
// range check covers them all.
bool is_field_test(StepKind k) { return k >= StepKind::WhereEq && k <= StepKind::Like; }

}  // namespace

CondProgram::CondProgram(const Step& step, bool empty_not) {
  // compile fills members_ as it walks; sorting and unique then leave each member once, so tests
  // on b, a and b give {a, b}. A leaf that needs the whole row has already reset members_ to none.
  root_ = compile(step, empty_not);
  if (members_) {
    std::sort(members_->begin(), members_->end());
    members_->erase(std::unique(members_->begin(), members_->end()), members_->end());
  }
}

CondProgram::Node CondProgram::compile(const Step& s, bool empty_not) {
  Node n;
  n.step = &s;
  if (is_field_test(s.kind) || s.kind == StepKind::WhereIsNull) {
    n.op = s.kind == StepKind::WhereIsNull ? Node::Op::IsNull : Node::Op::Test;
    n.field = FieldExpr::of(s.field_item());
    // The post-increment numbers the tests from 0 in the same depth-first order that visit_leaves
    // walks.
    n.leaf = leaves_++;
    if (members_ && !n.field->members(*members_)) members_.reset();
    return n;
  }
  if (s.kind == StepKind::WhereNot) {
    // A WhereNot without an operand becomes the constant empty_not.
    if (s.steps.empty()) {
      n.op = Node::Op::Const;
      n.value = empty_not;
      return n;
    }
    n.op = Node::Op::Not;
    n.inner.push_back(compile(s.inner(), empty_not));
    return n;
  }
  if (s.kind == StepKind::WhereOr) {
    n.op = Node::Op::Or;
    n.groups.reserve(s.groups.size());
    for (const StepList& g : s.groups) {
      std::vector<Node> members;
      members.reserve(g.size());
      for (const Step& m : g) members.push_back(compile(m, empty_not));
      n.groups.push_back(std::move(members));
    }
    return n;
  }
  n.op = Node::Op::Other;
  has_other_ = true;
  return n;
}

}  // namespace tolvane::scalar
