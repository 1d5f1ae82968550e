// The field names of steps read from their JSON form as typed items. A
// step carries the items its field tests and sort keys read (Step::items)
// beside the texts they print as: a member's name, or the text under which
// a JSON path, a scalar function, an aggregate or another computed item is
// printed (sql/synthetic.h). The JSON form stores the texts only, so a step
// read from it has its items read back from them here (read_field_names),
// once, when it is read; nothing else reads a name as an item.
//
// The texts read:
//   "__JP_OBJ__" base { "__" key }, "__JP_TEXT__" ...   a JSON path (->, ->>)
//   "__FUNC__" NAME { "__" argument }                   a scalar function
//   "__AGG__" FUNC "__" field                           an aggregate
//   "__AS__" alias U+0001 item, "__CASE__" json, "__LIT__" json,
//   "__ST_Centroid__" field, "__ST_AsGeoJSON__" field   (sort keys only)
// and any other text is a top-level member of that name.
#pragma once
#include <optional>
#include <string_view>

#include "plan/step.h"

namespace tolvane::inline plan {

inline constexpr std::string_view kAsPrefix = "__AS__";
inline constexpr std::string_view kAggPrefix = "__AGG__";
inline constexpr std::string_view kFuncPrefix = "__FUNC__";
inline constexpr std::string_view kCasePrefix = "__CASE__";
inline constexpr std::string_view kJpObjPrefix = "__JP_OBJ__";
inline constexpr std::string_view kJpTextPrefix = "__JP_TEXT__";
inline constexpr std::string_view kStCentroidPrefix = "__ST_Centroid__";
inline constexpr std::string_view kStAsGeoJsonPrefix = "__ST_AsGeoJSON__";
inline constexpr std::string_view kLiteralPrefix = "__LIT__";
inline constexpr std::string_view kSep = "__";
inline constexpr char kAliasSep = '\x01';

// What a field test or WhereIsNull read from JSON reads: a JSON path, a
// scalar function, else the top-level member of that name (an aggregate's
// text included).
Item field_name_item(std::string_view name);

// What a sort key reads: every text above (an alias wrapper stripped; an
// unreadable CASE or literal is the literal null), else the member.
Item sort_key_item(std::string_view name);

// The aggregate an "__AGG__" text names (COUNT of "*" is COUNT(*)); none
// for any other text.
std::optional<Item> aggregate_of_name(std::string_view name);

// Whether the scalar function fn (upper case) takes one member as its only
// argument: the date parts, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH, LEN,
// LENGTH, the trims, LOWER and UPPER.
bool one_field_function(std::string_view fn);

// Fills s.items from s's names, for a step read from its JSON form: for a
// field test (WhereEq .. Like) and WhereIsNull the item of its field, for
// Sort the item of each key; any other step is left as it is. Nested steps
// are not visited.
void read_field_names(Step& s);

}  // namespace tolvane::plan
