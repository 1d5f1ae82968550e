// SpatialGrid: filing, lazy removal and the candidate queries.
#include "geo/spatial_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "geo/dwithin_box.h"

namespace tolvane::inline geo {

namespace {

// A sweep of the lists starts once stale entries outnumber the live ones and
// this many have gathered.
constexpr size_t kMinStaleForSweep = 1024;

bool off_globe(double lat, double lon) {
  return !(std::fabs(lat) <= 90.0) || !(std::fabs(lon) <= 180.0);
}

CellRange query_range(double min_lat, double min_lon, double max_lat, double max_lon,
                      double cell_size) {
  return {cell_index(min_lat, cell_size), cell_index(max_lat, cell_size),
          cell_index(min_lon, cell_size), cell_index(max_lon, cell_size)};
}

bool empty_range(const CellRange& r) { return r.lat_hi < r.lat_lo || r.lon_hi < r.lon_lo; }

void sort_unique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

int32_t cell_index(double v, double cell_size) {
  double q = std::floor(v / cell_size);
  if (std::isnan(q)) return 0;
  if (q <= -2147483648.0) return INT32_MIN;
  if (q >= 2147483647.0) return INT32_MAX;
  return int32_t(q);
}

std::optional<CellRange> filing_range(const SpatialMeta& m, double cell_size) {
  int32_t a = cell_index(m.bbox_min_lat, cell_size), b = cell_index(m.bbox_max_lat, cell_size);
  int32_t c = cell_index(m.bbox_min_lon, cell_size), d = cell_index(m.bbox_max_lon, cell_size);
  CellRange r{std::min(a, b), std::max(a, b), std::min(c, d), std::max(c, d)};
  // Each count is below 2^33, so they are compared one at a time before the
  // product (at most kMaxCellsPerBox^2) is formed.
  if (r.lat_count() > kMaxCellsPerBox || r.lon_count() > kMaxCellsPerBox) return std::nullopt;
  if (r.lat_count() * r.lon_count() > kMaxCellsPerBox) return std::nullopt;
  return r;
}

SpatialGrid SpatialGrid::build(std::span<const Item> items, std::optional<double> cell_size) {
  SpatialGrid g;
  if (cell_size && std::isfinite(*cell_size) && *cell_size > 0) {
    g.cell_size_ = *cell_size;
  } else if (!items.empty()) {
    // NaN bounds are skipped (every comparison with them is false).
    constexpr double inf = std::numeric_limits<double>::infinity();
    double min_lat = inf, max_lat = -inf, min_lon = inf, max_lon = -inf;
    for (const auto& [id, m] : items) {
      if (m.bbox_min_lat < min_lat) min_lat = m.bbox_min_lat;
      if (m.bbox_max_lat > max_lat) max_lat = m.bbox_max_lat;
      if (m.bbox_min_lon < min_lon) min_lon = m.bbox_min_lon;
      if (m.bbox_max_lon > max_lon) max_lon = m.bbox_max_lon;
    }
    double cs = std::max(max_lat - min_lat, max_lon - min_lon) / 100.0;
    if (!(cs > kMinCellSize)) cs = kMinCellSize;  // also NaN
    if (cs > kMaxCellSize) cs = kMaxCellSize;
    g.cell_size_ = cs;
  }
  g.metas_.reserve(items.size());
  // Each list's length first (an id given twice counts twice, so a list may
  // keep room for the stale entries of the first box), then every list made
  // at that length: filling them frees no smaller list, whose many small
  // blocks the allocator would have to work off in later writes.
  {
    absl::flat_hash_map<uint64_t, uint32_t> lengths;
    for (const auto& [id, m] : items) {
      if (auto r = filing_range(m, g.cell_size_)) {
        for (int64_t a = r->lat_lo; a <= r->lat_hi; ++a)
          for (int64_t b = r->lon_lo; b <= r->lon_hi; ++b)
            ++lengths[cell_key(int32_t(a), int32_t(b))];
      }
    }
    g.cell_at_.reserve(lengths.size());
    for (const auto& [key, n] : lengths) g.cell_list(key).reserve(n);
  }
  for (const auto& [id, m] : items) g.insert(id, m);
  return g;
}

size_t SpatialGrid::spare_list_room() const {
  size_t spare = 0;
  for (const Cell& c : cells_) spare += c.list.capacity() - c.list.size();
  return spare;
}

size_t SpatialGrid::list_entries() const {
  size_t n = oversized_.size() + wild_.size();
  for (const Cell& c : cells_) n += c.list.size();
  return n;
}

void SpatialGrid::retire(PacedRelease& release) {
  release.take_deque(cells_);
  release.take_table(metas_);
  release.take_table(cell_at_);
  release.take(oversized_);
  release.take(wild_);
  *this = SpatialGrid();
}

SpatialGrid::Filed SpatialGrid::insert_into_cells(uint64_t id, const SpatialMeta& meta) {
  Filed f{meta};
  // Wild: the distance query could miss it through the cells, because its
  // centroid is off the globe (the distance wraps around) or lies in a cell
  // its box does not cover (a rounded mean can fall just outside the box).
  bool wild = off_globe(meta.centroid_lat, meta.centroid_lon);
  if (auto r = filing_range(meta, cell_size_)) {
    for (int64_t a = r->lat_lo; a <= r->lat_hi; ++a)
      for (int64_t b = r->lon_lo; b <= r->lon_hi; ++b)
        cell_list(cell_key(int32_t(a), int32_t(b))).push_back(id);
    f.entries = uint16_t(r->lat_count() * r->lon_count());
    wild = wild || !r->contains(cell_index(meta.centroid_lat, cell_size_),
                                cell_index(meta.centroid_lon, cell_size_));
  } else {
    oversized_.push_back(id);
    f.oversized = true;
    f.entries = 1;
    ++oversized_live_;
  }
  if (wild) {
    wild_.push_back(id);
    f.wild = true;
    ++f.entries;
  }
  live_entries_ += f.entries;
  return f;
}

void SpatialGrid::retire(const Filed& f) {
  live_entries_ -= f.entries;
  stale_entries_ += f.entries;
  if (f.oversized) --oversized_live_;
}

std::vector<uint64_t>& SpatialGrid::cell_list(uint64_t key) {
  if (const uint32_t* at = cell_at_.find(key)) return cells_[*at].list;
  cell_at_.reserve_one();  // no throw once the cell is made
  cells_.push_back(Cell{key, {}});
  cell_at_.insert_or_assign(key, uint32_t(cells_.size() - 1));
  return cells_.back().list;
}

const std::vector<uint64_t>* SpatialGrid::find_cell(uint64_t key) const {
  const uint32_t* at = cell_at_.find(key);
  return at ? &cells_[*at].list : nullptr;
}

void SpatialGrid::insert(uint64_t id, const SpatialMeta& meta) {
  size_t touched = 0;
  metas_.reserve_one();  // no throw once the lists hold the id
  if (const Filed* was = metas_.find(id)) {
    touched += was->entries;
    retire(*was);
  }
  const Filed f = insert_into_cells(id, meta);
  metas_.insert_or_assign(id, f);
  touched += f.entries;
  sweep_if_stale(kSweepStep + 2 * touched);
}

// Out of line and flattened: GCC drops the map's prefetch as free of
// effects when it is inlined late into a caller.
[[gnu::flatten]] void SpatialGrid::prefetch(uint64_t id) const { metas_.prefetch(id); }

void SpatialGrid::remove(uint64_t id) {
  const Filed* f = metas_.find(id);
  if (!f) return;
  const size_t touched = f->entries;
  retire(*f);
  metas_.erase(id);
  sweep_if_stale(kSweepStep + 2 * touched);
}

void SpatialGrid::sweep_if_stale(size_t budget) {
  if (!sweep_.on && stale_entries_ >= kMinStaleForSweep && stale_entries_ > live_entries_) {
    sweep_.on = true;
    sweep_.list = SweepList::kCells;
    sweep_.cell = sweep_.entry = 0;
    next_sweep_list();
  }
  if (sweep_.on) sweep_step(budget);
}

void SpatialGrid::next_sweep_list() {
  sweep_.entry = 0;
  if (++sweep_.list_no != 0) return;
  // The numbers wrapped (after 2^32 lists): no filing may show one of the
  // numbers to come.
  std::vector<uint64_t> ids;
  ids.reserve(metas_.size());
  metas_.for_each([&](uint64_t id, const Filed&) { ids.push_back(id); });
  for (uint64_t id : ids) metas_.find(id)->kept_in = 0;
  sweep_.list_no = 1;
}

bool SpatialGrid::sweep_keeps(uint64_t id, uint64_t key) {
  Filed* found = metas_.find(id);
  if (!found) return false;
  Filed& f = *found;
  if (f.kept_in == sweep_.list_no) return false;  // an entry of it stays in this list
  bool belongs = false;
  switch (sweep_.list) {
    case SweepList::kCells:
      if (!f.oversized) {
        auto r = filing_range(f.meta, cell_size_);
        belongs = r && r->contains(int32_t(uint32_t(key >> 32)), int32_t(uint32_t(key)));
      }
      break;
    case SweepList::kOversized:
      belongs = f.oversized;
      break;
    case SweepList::kWild:
      belongs = f.wild;
      break;
  }
  if (belongs) f.kept_in = sweep_.list_no;
  return belongs;
}

void SpatialGrid::sweep_step(size_t budget) {
  while (sweep_.on && budget > 0) {
    --budget;  // a list visited counts as an entry
    if (sweep_.list == SweepList::kCells && sweep_.cell >= cells_.size()) {
      sweep_.list = SweepList::kOversized;
      next_sweep_list();
    }
    uint64_t key = 0;
    std::vector<uint64_t>* list = &oversized_;
    if (sweep_.list == SweepList::kCells) {
      key = cells_[sweep_.cell].key;
      list = &cells_[sweep_.cell].list;
    } else if (sweep_.list == SweepList::kWild) {
      list = &wild_;
    }
    std::vector<uint64_t>& l = *list;
    for (; sweep_.entry < l.size() && budget > 0; --budget) {
      if (sweep_keeps(l[sweep_.entry], key)) {
        ++sweep_.entry;
        continue;
      }
      // Stale: the last entry takes its place (and is looked at next).
      l[sweep_.entry] = l.back();
      l.pop_back();
      --stale_entries_;
    }
    if (sweep_.entry < l.size()) return;
    switch (sweep_.list) {
      case SweepList::kCells:
        if (l.empty()) {
          // An emptied cell goes; the last cell takes its place in the order.
          cell_at_.erase(key);
          if (sweep_.cell + 1 < cells_.size()) {
            cells_[sweep_.cell] = std::move(cells_.back());
            *cell_at_.find(cells_[sweep_.cell].key) = uint32_t(sweep_.cell);
          }
          cells_.pop_back();
        } else {
          ++sweep_.cell;
        }
        break;
      case SweepList::kOversized:
        sweep_.list = SweepList::kWild;
        break;
      case SweepList::kWild:
        sweep_.on = false;
        break;
    }
    next_sweep_list();
  }
}

template <class Keep>
void SpatialGrid::collect_list(const std::vector<uint64_t>& list, Keep keep,
                               std::vector<uint64_t>& out) const {
  for (uint64_t id : list) {
    const Filed* f = metas_.find(id);
    if (f && keep(*f)) out.push_back(id);
  }
}

template <class Keep>
void SpatialGrid::collect_cells(const CellRange& range, Keep keep,
                                std::vector<uint64_t>& out) const {
  if (cells_.empty() || empty_range(range)) return;
  uint64_t occupied = cells_.size();
  // lat_count × lon_count > occupied, without forming the product.
  if (range.lat_count() > occupied / range.lon_count()) {
    for (const Cell& c : cells_) {
      if (range.contains(int32_t(uint32_t(c.key >> 32)), int32_t(uint32_t(c.key))))
        collect_list(c.list, keep, out);
    }
    return;
  }
  for (int64_t a = range.lat_lo; a <= range.lat_hi; ++a) {
    for (int64_t b = range.lon_lo; b <= range.lon_hi; ++b) {
      if (const auto* list = find_cell(cell_key(int32_t(a), int32_t(b))))
        collect_list(*list, keep, out);
    }
  }
}

std::vector<uint64_t> SpatialGrid::query_box(double min_lat, double min_lon, double max_lat,
                                             double max_lon) const {
  std::vector<uint64_t> out;
  CellRange range = query_range(min_lat, min_lon, max_lat, max_lon, cell_size_);
  if (empty_range(range) || metas_.empty()) return out;
  auto keep = [&](const Filed& f) {
    const SpatialMeta& m = f.meta;
    return m.bbox_max_lat >= min_lat && m.bbox_min_lat <= max_lat && m.bbox_max_lon >= min_lon &&
           m.bbox_min_lon <= max_lon;
  };
  collect_cells(range, keep, out);
  collect_list(oversized_, [&](const Filed& f) { return f.oversized && keep(f); }, out);
  sort_unique(out);
  return out;
}

std::vector<uint64_t> SpatialGrid::query_point(double lat, double lon) const {
  std::vector<uint64_t> out;
  if (metas_.empty()) return out;
  // A box holding the point covers the point's cell, so that one cell and the
  // oversized list are enough.
  CellRange range = query_range(lat, lon, lat, lon, cell_size_);
  auto keep = [&](const Filed& f) {
    const SpatialMeta& m = f.meta;
    return m.bbox_min_lat <= lat && lat <= m.bbox_max_lat && m.bbox_min_lon <= lon &&
           lon <= m.bbox_max_lon;
  };
  collect_cells(range, keep, out);
  collect_list(oversized_, [&](const Filed& f) { return f.oversized && keep(f); }, out);
  sort_unique(out);
  return out;
}

std::vector<uint64_t> SpatialGrid::query_dwithin(double lat, double lon, double km) const {
  std::vector<uint64_t> out;
  DWithinBoxes boxes = dwithin_boxes(lat, lon, km);
  if (boxes.count == 0 || metas_.empty()) return out;
  for (const GeoBox& b : boxes) {
    // A node in cells is listed in its centroid's cell (else it is wild), so
    // a centroid inside `b` is found in `b`'s cell range.
    auto keep = [&](const Filed& f) {
      const SpatialMeta& m = f.meta;
      return b.min_lat <= m.centroid_lat && m.centroid_lat <= b.max_lat &&
             b.min_lon <= m.centroid_lon && m.centroid_lon <= b.max_lon;
    };
    collect_cells(query_range(b.min_lat, b.min_lon, b.max_lat, b.max_lon, cell_size_), keep, out);
    collect_list(oversized_, [&](const Filed& f) { return f.oversized && keep(f); }, out);
  }
  collect_list(wild_, [](const Filed& f) { return f.wild; }, out);
  sort_unique(out);
  return out;
}

std::vector<uint64_t> SpatialGrid::oversized_ids() const {
  std::vector<uint64_t> out;
  collect_list(oversized_, [](const Filed& f) { return f.oversized; }, out);
  sort_unique(out);
  return out;
}

const SpatialMeta* SpatialGrid::find(uint64_t id) const {
  const Filed* f = metas_.find(id);
  return f ? &f->meta : nullptr;
}

}  // namespace tolvane::geo
