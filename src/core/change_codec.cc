/*
 * Turns changes into write-ahead log frames, and log entries back into changes. Each encoder
 * writes frames through the log's EntryWriter into LogFrames and ends an item after each entry,
 * except encode_document, which frames without ending one. With no WalWriter, every encoder
 * appends nothing and succeeds. DecodedEntry goes the other way: it keeps the WalEntry, and any
 * parsed payload, edge or ALTER operation, as members, and the change it builds views them.
 */
#include "core/change_codec.h"

#include <utility>

#include "util/overload.h"

namespace tolvane::inline core {

namespace {

// Appends the frame `write` writes (with the log's EntryWriter), when there
// is a log writer.
template <typename F>
Status frame(const WalWriter* w, LogFrames& out, F&& write) {
  // No writer means no log, so there is nothing to append and no failure to report.
  if (!w) return {};
  return w->frame_to(out.bytes, std::forward<F>(write));
}

// The same, closing an item after it.
template <typename F>
Status item(const WalWriter* w, LogFrames& out, F&& write) {
  // TV_TRY returns the failure at once, so a failed frame ends no item.
  TV_TRY(frame(w, out, std::forward<F>(write)));
  out.end_item();
  return {};
}

}  // namespace

Status encode_change(const change::Remove& c, const WalWriter* w, LogFrames& out) {
  // Each slug is its own item, so removing three slugs logs three entries, which replay decodes as
  // three one-slug removals.
  for (const std::string& slug : c.slugs) {
    TV_TRY(item(w, out, [&](EntryWriter& e) { e.remove(slug); }));
  }
  return {};
}

Status encode_change(const change::Edges& c, const WalWriter* w, LogFrames& out) {
  for (const EdgeWrite& x : c.writes) {
    TV_TRY(item(w, out, [&](EntryWriter& e) {
      // Unlink is tested first, so an unlink write is logged as one even when it carries metadata.
      if (x.unlink) {
        e.unlink(x.from, x.to, x.edge_type);
      } else if (x.meta) {
        e.link_meta(x.from, x.to, x.edge_type, *x.meta);
      } else {
        e.link(x.from, x.to, x.edge_type);
      }
    }));
  }
  return {};
}

Status encode_change(const change::PutVector& c, const WalWriter* w, LogFrames& out) {
  return item(w, out, [&](EntryWriter& e) { return e.put_vector(c.slug, c.field, c.floats); });
}

Status encode_change(const change::CreateTable& c, const WalWriter* w, LogFrames& out) {
  // The schema's text is printed only for the log.
  return item(w, out, [&](EntryWriter& e) {
    // The collection name and the schema's JSON are what replay feeds to TableSchema::deserialize.
    e.create_table(c.schema.collection, c.schema.to_json());
  });
}

Status encode_change(const change::DropTable& c, const WalWriter* w, LogFrames& out) {
  return item(w, out, [&](EntryWriter& e) { e.drop_table(c.table); });
}

Status encode_change(const change::AlterTable& c, const WalWriter* w, LogFrames& out) {
  return item(w, out, [&](EntryWriter& e) { e.alter_table(c.table, c.op->to_json()); });
}

Status encode_change(const change::CreateIndex& c, const WalWriter* w, LogFrames& out) {
  return item(w, out, [&](EntryWriter& e) {
    e.create_index(c.table, index_method_text(c.method), c.fields);
  });
}

Status encode_change(const change::DropIndex& c, const WalWriter* w, LogFrames& out) {
  return item(w, out, [&](EntryWriter& e) {
    e.drop_index(c.table, index_method_text(c.method), c.field);
  });
}

Status encode_change(const LogicalUpdate& u, const WalWriter* w, LogFrames& out) {
  return item(w, out, [&](EntryWriter& e) { e.update(u.steps_json, u.updates_json, u.now_ms); });
}

Status encode_vectors(std::span<const VectorWrite> vectors, const WalWriter* w, LogFrames& out) {
  for (const VectorWrite& v : vectors) {
    TV_TRY(item(w, out, [&](EntryWriter& e) { return e.put_vector(v.slug, v.field, v.floats); }));
  }
  return {};
}

Status encode_document(std::string_view slug, std::string_view stored, const WalWriter* w,
                       LogFrames& out) {
  return frame(w, out, [&](EntryWriter& e) { e.put(slug, stored); });
}

Status encode_change(GroupMarker m, const WalWriter* w, LogFrames& out) {
  return item(w, out, [&](EntryWriter& e) {
    // Begin writes txn_begin; any other marker writes txn_end.
    if (m == GroupMarker::Begin) {
      e.txn_begin();
    } else {
      e.txn_end();
    }
  });
}

// When a payload, schema, ALTER operation or method name fails to parse, logged_ is left unset.
DecodedEntry::DecodedEntry(WalEntry&& entry, JsonParseScratch& scratch)
    : entry_(std::move(entry)) {
  std::visit(
      Overload{
          [&](wal::Put& e) {
            auto parsed = Json::parse(e.payload, scratch);
            if (!parsed.ok()) return;
            payload_ = std::move(parsed).value();
            // The logged text carries the time of the original write.
            std::optional<int64_t> time;
            if (payload_->is_object()) {
              // The time is read from `_updated_unix` only when the payload is an object.
              // Otherwise it stays none.
              if (const Json* u = payload_->get("_updated_unix")) time = u->to_i64();
            }
            // The Put views the slug and text inside entry_ and points at payload_, both held by
            // this object.
            logged_ = change::Put{e.slug, e.payload, &*payload_, {}, time};
          },
          [&](wal::Remove& e) {
            // A span of one over the entry's own slug.
            logged_ = change::Remove{std::span<const std::string>(&e.slug, 1)};
          },
          [&](wal::Link& e) {
            // The EdgeWrite is kept in the member edge_, so the one-element span has storage that
            // outlives the lambda.
            edge_ = EdgeWrite{e.from, e.to, e.edge_type, std::nullopt, false};
            logged_ = change::Edges{std::span<const EdgeWrite>(&edge_, 1)};
          },
          [&](wal::LinkMeta& e) {
            edge_ = EdgeWrite{e.from, e.to, e.edge_type, e.meta, false};
            logged_ = change::Edges{std::span<const EdgeWrite>(&edge_, 1)};
          },
          [&](wal::Unlink& e) {
            edge_ = EdgeWrite{e.from, e.to, e.edge_type, std::nullopt, true};
            logged_ = change::Edges{std::span<const EdgeWrite>(&edge_, 1)};
          },
          [&](wal::CreateTable& e) {
            auto schema = TableSchema::deserialize(e.schema_json);
            if (!schema.ok()) return;
            logged_ = change::CreateTable{std::move(schema).value()};
          },
          [&](wal::PutVector& e) {
            // The floats are moved out of the entry rather than copied.
            logged_ = change::PutVector{e.slug, e.field, std::move(e.data)};
          },
          [&](wal::Update& e) {
            logged_ = LogicalUpdate{std::move(e.steps_json), std::move(e.updates_json), e.now_ms};
          },
          [&](wal::DropTable& e) { logged_ = change::DropTable{e.collection}; },
          [&](wal::AlterTable& e) {
            auto op = AlterTableOp::deserialize(std::string_view(e.op_json));
            if (!op.ok()) return;
            // The operation is kept in op_ so that AlterTable's pointer stays valid.
            op_ = std::move(op).value();
            logged_ = change::AlterTable{e.collection, &*op_};
          },
          [&](wal::CreateIndex& e) {
            // An unrecognised method text yields no change.
            auto m = index_method_from_text(e.method);
            if (!m) return;
            logged_ = change::CreateIndex{e.collection, *m, e.fields};
          },
          [&](wal::DropIndex& e) {
            auto m = index_method_from_text(e.method);
            if (!m) return;
            logged_ = change::DropIndex{e.collection, *m, e.field};
          },
          [&](wal::TxnBegin&) {}, [&](wal::TxnEnd&) {}, [&](wal::Unknown&) {}},
      entry_);
}

}  // namespace tolvane::core
