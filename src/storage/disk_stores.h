// The file forms of the vector store and the edge metadata store, as the
// database's VectorStore and MetaStore: thin adapters over VectorFile
// ("vectors_<field>.bin") and EdgeMetaFile ("edge_meta.bin").
#pragma once
#include <memory>

#include "storage/edge_meta_file.h"
#include "storage/edgestore.h"
#include "storage/vecfile.h"
#include "storage/vecstore.h"

namespace tolvane::inline storage {

// Forwards each VectorStore call to the VectorFile it owns. size maps to count, and dimension
// narrows dim to 16 bits.
class FileVectorStore final : public VectorStore {
 public:
  explicit FileVectorStore(std::unique_ptr<VectorFile> f) : f_(std::move(f)) {}
  void put(uint64_t id, std::vector<float> v) override { f_->put(id, v); }
  void remap() override { f_->remap(); }
  std::optional<std::span<const float>> get(uint64_t id) const override { return f_->get(id); }
  void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const override {
    f_->for_each(f);
  }
  void scan(VectorBatchFn f) const override { f_->scan(f); }
  void gather(std::span<const uint64_t> ids, VectorBatchFn f) const override {
    f_->gather(ids, f);
  }
  void remove(uint64_t id) override { f_->remove(id); }
  Status compact() override { return f_->compact(); }
  size_t size() const override { return f_->count(); }
  uint16_t dimension() const override { return uint16_t(f_->dim()); }
  // Always true for this file-backed form.
  bool on_disk() const override { return true; }
  uint64_t view_epoch() const override { return f_->view_epoch(); }
  // Direct access to the owned VectorFile, for calls outside the VectorStore interface. The
  // reference lives as long as this store.
  VectorFile& file() { return *f_; }
  const VectorFile& file() const { return *f_; }

 private:
  std::unique_ptr<VectorFile> f_;
};

// Forwards store, get and remap to the EdgeMetaFile it owns.
class FileMetaStore final : public MetaStore {
 public:
  explicit FileMetaStore(std::unique_ptr<EdgeMetaFile> f) : f_(std::move(f)) {}
  int32_t store(const Json& value) override { return f_->store(value); }
  std::optional<Json> get(int32_t id) const override { return f_->get(id); }
  void remap() override { f_->remap(); }
  // The file hands out ids as positions in its index, so the next store returns exactly this count
  // as its id.
  std::optional<int32_t> sequential_from() const override { return int32_t(f_->count()); }

 private:
  std::unique_ptr<EdgeMetaFile> f_;
};

}  // namespace tolvane::storage
