// The b-tree kind: one BTreeIndex per (collection, top-level field), kept
// current at once by every write (so replayed selections see current
// indexes). Its index names are "<collection hash>:<field>".
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/btree.h"
#include "core/index_kind.h"

namespace tolvane::inline core {

class BTreeKind final : public IndexKind {
 public:
  static constexpr IndexMethod kMethod = IndexMethod::Btree;
  IndexMethod method() const override { return kMethod; }
  // One b-tree per (table, field) serves both b-tree methods.
  bool serves(IndexMethod m) const override {
    return m == IndexMethod::Btree || m == IndexMethod::Hash;
  }
  void on_event(const StoredDocs& docs, const IndexEvent& event,
                std::vector<std::string>& touched) override;
  bool needs_old_text(std::string_view collection) const override;
  void rebuild(const StoredDocs& docs, std::string_view index) override;
  // The b-tree of every (table, field) a `range` or `hash` list declares.
  void rebuild_declared(const StoredDocs& docs) override;
  // The b-tree of (table, field) for each field.
  void build_declared(const StoredDocs& docs, std::string_view table,
                      std::span<const std::string> fields) override;
  // The b-tree of (table, field) goes unless the table still declares the
  // field by the other b-tree method.
  void declaration_removed(const StoredDocs& docs, std::string_view table, IndexMethod m,
                           std::string_view field) override;

  // Builds (or rebuilds) the index of (collection, field) from the members.
  void create(const StoredDocs& docs, uint64_t collection_hash, std::string_view field);
  bool drop(uint64_t collection_hash, std::string_view field);
  // Takes an index as an image stored it, replacing the one of (collection,
  // field).
  void install(uint64_t collection_hash, std::string_view field, BTreeIndex index);
  // Every index: collection hash -> field -> index.
  const BTreeRegistry& all() const { return indexes_; }
  // The index of (collection, field); nullptr when there is none.
  const BTreeIndex* find(uint64_t collection_hash, std::string_view field) const;
  // Gives back the spare capacity of the registry and of every key's id
  // list; contents and order stay.
  void shrink_to_fit();

  // "<collection hash>:<field>", and back.
  static std::string index_name(uint64_t collection_hash, std::string_view field);
  static std::optional<std::pair<uint64_t, std::string_view>> parse_name(std::string_view name);

  // The key of one top-level member of a stored JSON text: Null when the
  // member is missing or the text unreadable, none for an array or object.
  static std::optional<FieldKey> member_key(std::optional<std::string_view> text,
                                            std::string_view field);

 private:
  BTreeRegistry indexes_;
};

}  // namespace tolvane::core
