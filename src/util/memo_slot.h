// MemoSlot: what a later layer works out once from a record that describes
// work (a compiled statement, say) and reuses every time that record runs,
// kept beside it without the record's layer knowing its type.
//
// The memo describes the record as it stood when it was made: a copy or a
// move of the record, or an assignment to it, starts with an empty slot, so
// a copy that is then changed never reads its original's memo. Changes made
// in place to the record's values (not its shape) keep the memo; the memo
// then holds nothing that depends on those values. Slots compare equal, so
// they never change whether two records are equal.
//
// Not synchronised: a record is run by one thread at a time.
#pragma once
#include <memory>
#include <typeinfo>
#include <utility>

namespace tolvane::inline util {

class MemoSlot {
 public:
  MemoSlot() = default;
  MemoSlot(const MemoSlot&) noexcept {}
  MemoSlot(MemoSlot&&) noexcept {}
  MemoSlot& operator=(const MemoSlot&) noexcept {
    memo_.reset();
    return *this;
  }
  MemoSlot& operator=(MemoSlot&&) noexcept {
    memo_.reset();
    return *this;
  }

  // The memo of type T, made by make() (returning a T) on first use.
  template <class T, class Make>
  const T& get(Make&& make) const {
    if (!memo_ || type_ != &typeid(T)) {
      memo_ = std::make_shared<const T>(std::forward<Make>(make)());
      type_ = &typeid(T);
    }
    return *static_cast<const T*>(memo_.get());
  }

  friend bool operator==(const MemoSlot&, const MemoSlot&) { return true; }

 private:
  mutable std::shared_ptr<const void> memo_;
  mutable const std::type_info* type_ = nullptr;
};

}  // namespace tolvane::util
