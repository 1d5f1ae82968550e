// The binder of a plain SELECT: what the names its clauses write stand for
// in its select list. A GROUP BY name stands for the item it is the alias
// of, else for the top-level member of that name; an aggregate a HAVING
// condition writes (COUNT(*) > 1) is one more aggregate of each group, which
// the condition reads; an ORDER BY key without GROUP BY written as a name
// that is the alias of a non-aggregate item sorts by that item. Binding
// never fails.
#pragma once
#include <string>
#include <vector>

#include "plan/step.h"

namespace tolvane::inline sql {

struct SelectStmt;

// The item a GROUP BY name groups by, without its alias: that of the first
// item of the list (scores aside) whose alias is name, else the top-level
// member name.
Item group_item_of(const std::vector<Item>& items, const std::string& name);

// The aggregates the tests of the HAVING conditions (their steps) read,
// each once, in the order they are first written (through NOT and OR).
std::vector<Item> having_aggregates(const StepList& conditions);

// Without GROUP BY, binds each ORDER BY key written as a name that is the
// alias of a non-aggregate item (the first carrying it, scores aside) to
// that item without its alias, which the sort reads per document, names the
// key by the item's text and marks it no longer a name (OrderKey::names). A
// key written as a JSON path reads that path whatever alias prints like it.
// With GROUP BY the keys stay: a name reads the row column of that name, a
// path reads the path over the row's columns.
void bind_order_aliases(SelectStmt& st);

}  // namespace tolvane::sql
