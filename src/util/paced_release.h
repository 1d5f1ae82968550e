// Memory handed back a piece at a time. A large structure that goes out of
// use at once (an index part that a merge replaced) would make the one
// call that drops it wait while every page of it is returned to the
// system and every small block freed. Handed to a PacedRelease instead,
// its maps are emptied a bounded number of entries per step, its buffers'
// pages returned a bounded number of bytes per step (the buffers stay
// allocated, their pages unbacked), and the rest freed once all that is
// done. Nothing reads what is handed over.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::inline util {

class PacedRelease {
 public:
  // Takes over the buffer of `v` (left empty).
  template <typename T>
  void take(std::vector<T>& v) {
    add(std::make_unique<Held<std::vector<T>>>(std::move(v)));
    v = std::vector<T>();
  }
  void take(std::string& s) {
    add(std::make_unique<Held<std::string>>(std::move(s)));
    s = std::string();
  }
  // Takes over a map (left empty), emptied entry by entry.
  template <typename Map>
  void take_map(Map& m) {
    add(std::make_unique<HeldMap<Map>>(std::move(m)));
    m = Map();
  }

  // Takes over a deque (left empty), emptied element by element from its
  // front.
  template <typename T>
  void take_deque(std::deque<T>& d) {
    add(std::make_unique<HeldDeque<T>>(std::move(d)));
    d = std::deque<T>();
  }
  // Takes over an object (left empty) that tells the bytes of its largest
  // buffer (table_bytes()): those pages are returned in steps like a
  // buffer's, the rest of it goes when everything is freed.
  template <typename T>
  void take_table(T& t) {
    add(std::make_unique<HeldTable<T>>(std::move(t)));
    t = T();
  }

  // Returns the pages of up to about `bytes` bytes (an entry of a map
  // counts kEntryBytes); frees everything once all are returned. True when
  // nothing is held any more.
  bool step(size_t bytes);
  static constexpr size_t kEntryBytes = 256;
  bool empty() const { return held_.empty(); }

 private:
  struct Holder {
    virtual ~Holder() = default;
    // The buffer's bytes (none for a map).
    virtual std::pair<char*, size_t> bytes() { return {nullptr, 0}; }
    // Erases up to `entries` entries; the number erased.
    virtual size_t erase(size_t) { return 0; }
  };
  template <typename T>
  struct Held final : Holder {
    explicit Held(T&& v) : value(std::move(v)) {}
    std::pair<char*, size_t> bytes() override {
      return {reinterpret_cast<char*>(value.data()), value.capacity() * sizeof(*value.data())};
    }
    T value;
  };
  template <typename T>
  struct HeldDeque final : Holder {
    explicit HeldDeque(std::deque<T>&& d) : value(std::move(d)) {}
    size_t erase(size_t entries) override {
      size_t n = 0;
      for (; n < entries && !value.empty(); ++n) value.pop_front();
      return n;
    }
    std::deque<T> value;
  };
  template <typename T>
  struct HeldTable final : Holder {
    explicit HeldTable(T&& v) : value(std::move(v)) {}
    std::pair<char*, size_t> bytes() override { return value.table_bytes(); }
    T value;
  };
  template <typename Map>
  struct HeldMap final : Holder {
    explicit HeldMap(Map&& m) : value(std::move(m)) {}
    size_t erase(size_t entries) override {
      size_t n = 0;
      // Erasing an entry of a hash map leaves the other iterators valid, and
      // nothing is inserted any more: each step goes on from where the last
      // one stopped instead of searching past the emptied slots again.
      if (!started) {
        next = value.begin();
        started = true;
      }
      for (; n < entries && next != value.end(); ++n) value.erase(next++);
      return n;
    }
    Map value;
    typename Map::iterator next{};
    bool started = false;
  };
  void add(std::unique_ptr<Holder> h);

  std::vector<std::unique_ptr<Holder>> held_;
  size_t next_ = 0;  // the buffer being returned
  char* at_ = nullptr;   // its next page
  char* end_ = nullptr;  // the end of its whole pages
};

}  // namespace tolvane::util
