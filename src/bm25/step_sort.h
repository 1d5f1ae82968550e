// A sort done a bounded amount at a time: runs of `run` elements (1024 by
// default) sorted one by one, then merged pairwise, pass after pass, each merge resumable at
// any element. A step moves about `budget` elements (a run's sort counts
// as a move per element and comparison level).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolvane::inline bm25 {

template <typename T>
class StepSort {
 public:
  explicit StepSort(std::vector<T> items, size_t run = 1024) : a_(std::move(items)), run_(std::max<size_t>(run, 1)) {
    b_.reserve(a_.size());
  }

  // Sorts for about `budget` units, which it lowers; true once sorted.
  bool step(uint64_t& budget) {
    const size_t n = a_.size();
    while (budget > 0) {
      if (width_ == 0) {
        if (i_ >= n) {
          width_ = run_;
          i_ = 0;
          continue;
        }
        const size_t end = std::min(n, i_ + run_);
        std::sort(a_.begin() + ptrdiff_t(i_), a_.begin() + ptrdiff_t(end));
        // The merges' second array, grown a run at a time.
        b_.resize(end);
        budget -= std::min<uint64_t>(budget, (end - i_) * 11);
        i_ = end;
        continue;
      }
      if (width_ >= n) return true;
      if (!merging_) {
        merging_ = true;
        x_ = 0;
        y_ = std::min(n, width_);
        o_ = 0;
      }
      // Merging [i_, i_ + width_) and [i_ + width_, i_ + 2 width_).
      const size_t mid = std::min(n, i_ + width_), end = std::min(n, i_ + 2 * width_);
      while (budget > 0 && o_ < end) {
        if (x_ < mid && (y_ >= end || !(a_[y_] < a_[x_]))) {
          b_[o_++] = a_[x_++];
        } else {
          b_[o_++] = a_[y_++];
        }
        --budget;
      }
      if (o_ < end) return false;
      i_ = end;
      if (i_ >= n) {
        a_.swap(b_);
        width_ *= 2;
        i_ = 0;
      }
      x_ = i_;
      y_ = std::min(n, i_ + width_);
      o_ = i_;
    }
    return width_ >= n && width_ != 0;
  }

  // The items, sorted once step has returned true.
  const std::vector<T>& items() const { return a_; }

 private:
  std::vector<T> a_, b_;
  size_t run_;
  size_t width_ = 0;  // 0 while runs are sorted; then the width of the runs merged
  size_t i_ = 0;      // the run (pair) being sorted (merged)
  size_t x_ = 0, y_ = 0, o_ = 0;
  bool merging_ = false;  // whether the merge cursors are set
};

}  // namespace tolvane::bm25
