// Overload: a visitor built from lambdas, for std::visit over variants.
#pragma once

namespace tolvane::inline util {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace tolvane::util
