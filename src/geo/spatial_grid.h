// SpatialGrid: the in-memory spatial index, a uniform grid of latitude and
// longitude cells over the bounding boxes (SpatialMeta) of the filed nodes.
// Never saved; built from the stored nodes and kept current by the caller.
//
// Filing. A box is listed in every cell its latitude and longitude index
// ranges cover, up to kMaxCellsPerBox cells; a larger box goes into the
// oversized list instead, which every query tests by its box. A node whose
// centroid lies outside [-90, 90] x [-180, 180] (or is not finite) is also
// kept in a wild list, because the great-circle distance wraps around and
// such a node can be near any point; so is a node listed in cells that do not
// include its centroid's cell.
//
// Queries return candidates: a superset of the nodes whose stored box (or
// centroid) satisfies the query, in ascending id order without repeats. The
// caller confirms each candidate against the document. No query walks more
// cells than the grid holds: when a query's cell range is larger than the
// number of occupied cells, the occupied cells are walked instead and each is
// tested against the range.
//
// Removal is lazy: a removed (or refiled) node's old cell entries stay in the
// lists until stale entries outnumber live ones, when a sweep of the lists
// starts that drops them. Queries test every entry against the stored box of
// its id, so a stale entry never widens an answer beyond what the stored box
// allows. Removal and refiling then cost no list search, even when one cell
// holds most of the nodes.
//
// The sweep goes a bounded number of entries per insert or removal (at least
// twice the entries that write made or left stale, so that it overtakes the
// writes), list by list, each list's stale entries swapped out with its last
// ones: no write waits for a sweep of every list, and between steps every
// list holds every live entry of its cell. An entry is kept when its id is
// filed, its box covers the list's cell (or it belongs in the oversized or
// wild list) and no entry of the same filing was kept in that list yet: a
// node refiled under the same cell leaves one entry there. The sweep adds
// amortized constant work per entry.
//
// Growth. The boxes by id and the cells by key are maps that grow a few
// slots per write (util/stepped_id_map.h), and the cells' lists lie in a
// deque, which never moves a list when a cell is added: no insert waits
// while every filed node or every cell is moved to a larger table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geo/spatial_meta.h"
#include "util/paced_release.h"
#include "util/stepped_id_map.h"

namespace tolvane::inline geo {

// A box spanning more cells than this is kept in the oversized list.
inline constexpr uint64_t kMaxCellsPerBox = 10000;
// Cell size of a grid built from no items.
inline constexpr double kEmptyGridCellSize = 0.01;
// Smallest and largest cell size chosen by build(). The upper bound keeps a
// few coordinates far outside the globe from stretching the cells so much
// that every node falls into one cell.
inline constexpr double kMinCellSize = 0.001;
inline constexpr double kMaxCellSize = 3.6;

// floor(v / cell_size) as a 32-bit index, saturated at the int32 limits; NaN
// gives 0.
int32_t cell_index(double v, double cell_size);

// An inclusive rectangle of cell indices.
struct CellRange {
  int32_t lat_lo = 0;
  int32_t lat_hi = 0;
  int32_t lon_lo = 0;
  int32_t lon_hi = 0;

  uint64_t lat_count() const { return uint64_t(int64_t(lat_hi) - lat_lo + 1); }
  uint64_t lon_count() const { return uint64_t(int64_t(lon_hi) - lon_lo + 1); }
  bool contains(int32_t lat, int32_t lon) const {
    return lat >= lat_lo && lat <= lat_hi && lon >= lon_lo && lon <= lon_hi;
  }
  friend bool operator==(const CellRange&, const CellRange&) = default;
};

// The cells under which a box is filed: its index ranges (each from the
// smaller to the larger index of its two bounds); nullopt when they span more
// than kMaxCellsPerBox cells. Never overflows, whatever the coordinates.
std::optional<CellRange> filing_range(const SpatialMeta& m, double cell_size);

class SpatialGrid {
 public:
  using Item = std::pair<uint64_t, SpatialMeta>;

  // An empty grid with cell size kEmptyGridCellSize.
  SpatialGrid() = default;

  // A grid over `items`, filed in order (an id given twice keeps its last
  // box), each cell's list made at its final length (no list outgrows its
  // room). The cell size is `cell_size` when that is given, finite and
  // positive; otherwise one hundredth of the larger of the latitude and
  // longitude extents of all boxes, clamped to [kMinCellSize, kMaxCellSize]
  // (kEmptyGridCellSize with no items).
  static SpatialGrid build(std::span<const Item> items,
                           std::optional<double> cell_size = std::nullopt);

  // Files `id` under `meta`, replacing any box it was filed under before.
  void insert(uint64_t id, const SpatialMeta& meta);
  // Takes `id` out of the grid; does nothing when it is not filed.
  void remove(uint64_t id);
  // Hands the grid's lists and boxes to `release`, to be freed in steps
  // there, and leaves the grid empty.
  void retire(PacedRelease& release);
  // Asks the memory early for the id's entry, which a removal or refiling
  // reads first; reads only.
  void prefetch(uint64_t id) const;

  // Ids whose box overlaps the query box, bounds included. Empty when the
  // query's larger latitude (or longitude) bound lies in a lower cell than
  // its smaller one.
  std::vector<uint64_t> query_box(double min_lat, double min_lon, double max_lat,
                                  double max_lon) const;
  // Ids whose box contains the point, bounds included.
  std::vector<uint64_t> query_point(double lat, double lon) const;
  // Ids whose centroid may lie within `km` (haversine) of (lat, lon): those
  // with a centroid inside one of dwithin_boxes(lat, lon, km), and every node
  // in the wild list.
  std::vector<uint64_t> query_dwithin(double lat, double lon, double km) const;
  // Ids filed in the oversized list (boxes over more than kMaxCellsPerBox
  // cells), ascending.
  std::vector<uint64_t> oversized_ids() const;

  // The box `id` is filed under, or nullptr.
  const SpatialMeta* find(uint64_t id) const;
  bool contains(uint64_t id) const { return metas_.contains(id); }
  size_t size() const { return metas_.size(); }
  bool empty() const { return metas_.empty(); }
  double cell_size() const { return cell_size_; }
  // Cells with a list (lists emptied by removals count until the next rebuild
  // of the lists) and the number of nodes in the oversized list.
  size_t occupied_cells() const { return cells_.size(); }
  // Room in the cell lists beyond their entries, in entries.
  size_t spare_list_room() const;
  size_t oversized_count() const { return oversized_live_; }
  // List entries of filed nodes and entries left behind by removals and
  // refilings (which a sweep drops).
  size_t live_entries() const { return live_entries_; }
  size_t stale_entries() const { return stale_entries_; }
  // Entries in all the lists (a walk of every cell).
  size_t list_entries() const;
  // Whether a sweep of the lists is under way.
  bool sweeping() const { return sweep_.on; }
  // Whether the map of boxes or the map of cells is moving to a larger table.
  bool growing() const { return metas_.growing() || cell_at_.growing(); }
  // Entries a sweep looks at per write, beyond twice the write's own.
  static constexpr size_t kSweepStep = 256;

 private:
  struct Filed {
    SpatialMeta meta;
    // List entries made for it (cells, oversized, wild): at most
    // kMaxCellsPerBox + 1.
    uint16_t entries = 0;
    bool oversized = false;  // in the oversized list (else in its cells)
    bool wild = false;       // in the wild list
    uint32_t kept_in = 0;    // the sweep's number of the last list that kept an entry of it
  };
  // Where a sweep stands: the list it is in (the cells' lists in the order
  // of cell_keys_, then the oversized list, then the wild list) and the next
  // entry of that list to look at.
  enum class SweepList : uint8_t { kCells, kOversized, kWild };
  struct Sweep {
    bool on = false;
    SweepList list = SweepList::kCells;
    size_t cell = 0;   // place in cells_
    size_t entry = 0;  // place in the list
    uint32_t list_no = 0;  // numbers the lists swept, for Filed::kept_in
  };

  static uint64_t cell_key(int32_t lat, int32_t lon) {
    return (uint64_t(uint32_t(lat)) << 32) | uint32_t(lon);
  }
  // Lists `id` under `meta` (its cells or the oversized list, and the wild
  // list when its centroid is wild) and counts the entries; metas_ is left to
  // the caller.
  Filed insert_into_cells(uint64_t id, const SpatialMeta& meta);
  // Counts the list entries of a filing as stale.
  void retire(const Filed& f);
  // Starts a sweep once stale entries outnumber live ones; then, as during
  // any sweep, looks at up to `budget` more entries.
  void sweep_if_stale(size_t budget);
  void sweep_step(size_t budget);
  // Whether the sweep keeps `id`'s entry in the list it is in, whose cell is
  // `key` (kCells); marks the filing as kept there.
  bool sweep_keeps(uint64_t id, uint64_t key);
  // Numbers a new list of the sweep.
  void next_sweep_list();
  // The cell's list, made when absent.
  std::vector<uint64_t>& cell_list(uint64_t key);
  // The cell's list, or nullptr.
  const std::vector<uint64_t>* find_cell(uint64_t key) const;
  // Appends the live ids listed in the cells of `range` (walking whichever
  // is smaller: the range or the occupied cells) for which `keep` holds.
  template <class Keep>
  void collect_cells(const CellRange& range, Keep keep, std::vector<uint64_t>& out) const;
  // Appends the live ids of `list` for which `keep` holds.
  template <class Keep>
  void collect_list(const std::vector<uint64_t>& list, Keep keep,
                    std::vector<uint64_t>& out) const;

  struct Cell {
    uint64_t key = 0;
    std::vector<uint64_t> list;
  };
  std::deque<Cell> cells_;          // in the sweep's order
  SteppedIdMap<uint32_t> cell_at_;  // cell key -> place in cells_
  Sweep sweep_;
  SteppedIdMap<Filed> metas_;
  std::vector<uint64_t> oversized_;
  std::vector<uint64_t> wild_;
  double cell_size_ = kEmptyGridCellSize;
  size_t live_entries_ = 0;   // list entries of the filed nodes
  size_t stale_entries_ = 0;  // list entries left behind by removals
  size_t oversized_live_ = 0;  // filed nodes in the oversized list
};

}  // namespace tolvane::geo
