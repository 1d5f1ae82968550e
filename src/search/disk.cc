// The search index record: SearchIndex::write_binary and read_binary, and the
// bitmap and string fields they are made of. Layout in search/disk.h.
#include "search/disk.h"

#include <algorithm>

#include "search/fst.h"
#include "util/coding.h"
#include "util/utf8.h"

namespace tolvane::inline search {

namespace {

// Sizes of the smallest field and block entry: an empty term, the field
// byte or block word, and an empty bitmap's length.
constexpr size_t kMinFieldEntryBytes = 2 + 1 + 4;
constexpr size_t kMinBlockEntryBytes = 2 + 2 + 4;

Error unexpected_end() { return Error::io("unexpected end of file"); }

void put_string(std::string& out, std::string_view s) {
  put_le(out, uint16_t(s.size()));
  out.append(s);
}

// Takes a little-endian integer off the front of `in`; false when too few
// bytes remain.
template <typename T>
bool take(std::string_view& in, T& v) {
  if (in.size() < sizeof(T)) return false;
  v = T(load_le(in.data(), sizeof(T)));
  in.remove_prefix(sizeof(T));
  return true;
}

bool take_bytes(std::string_view& in, uint64_t n, std::string_view& out) {
  if (in.size() < n) return false;
  out = in.substr(0, size_t(n));
  in.remove_prefix(size_t(n));
  return true;
}

// Sorts entries by key, keeping the last of entries with equal keys.
template <typename Entries>
void keep_last(Entries& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i + 1 < v.size() && v[i + 1].first == v[i].first) continue;
    if (out != i) v[out] = std::move(v[i]);
    ++out;
  }
  v.erase(v.begin() + ptrdiff_t(out), v.end());
}

}  // namespace

void write_bitmap(std::string& out, const RoaringBitmap& b) {
  const size_t at = out.size();
  out.append(4, '\0');
  b.write_portable(out);
  const uint32_t len = uint32_t(out.size() - at - 4);
  store_le32(out.data() + at, len);
}

Result<RoaringBitmap> read_bitmap(std::string_view& in) {
  std::string_view r = in;
  uint32_t n = 0;
  std::string_view bytes;
  if (!take(r, n) || !take_bytes(r, n, bytes)) return unexpected_end();
  auto used = check_portable_bitmap(bytes);
  if (!used) return used.error();
  auto b = RoaringBitmap::read_portable(bytes.substr(0, *used));
  if (!b) return b.error();
  in = r;
  return b;
}

Result<std::string> read_string(std::string_view& in) {
  std::string_view r = in;
  uint16_t n = 0;
  std::string_view bytes;
  if (!take(r, n) || !take_bytes(r, n, bytes)) return unexpected_end();
  if (!is_valid_utf8(bytes)) return Error::io(utf8_error_text(bytes));
  in = r;
  return std::string(bytes);
}

void SearchIndex::write_dictionary(std::string& dictionary, std::string& postings) const {
  FstBuilder dict;
  std::vector<uint32_t> docs;
  for (std::string_view t : terms_.order()) {
    const TermEntries& e = *terms_.find(t);
    // Terms in increasing byte order: the insert cannot be refused.
    (void)dict.insert(t, postings.size());
    docs.clear();
    for (const auto& [f, b] : e.fields) {
      const size_t at = docs.size();
      for (uint32_t d : b.to_vector()) docs.push_back(d);
      std::inplace_merge(docs.begin(), docs.begin() + ptrdiff_t(at), docs.end());
    }
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    RoaringBitmap b;
    b.add_many(docs);
    b.optimize();
    write_bitmap(postings, b);
  }
  dictionary = dict.finish();
}

std::string SearchIndex::dictionary() const {
  std::string dictionary, postings;
  write_dictionary(dictionary, postings);
  return dictionary;
}

std::string SearchIndex::postings() const {
  std::string dictionary, postings;
  write_dictionary(dictionary, postings);
  return postings;
}

Status SearchIndex::write_binary(std::string& out) const {
  if (fields_.size() > kMaxFields) return Error::io("search index supports at most 256 fields");
  for (const auto& f : fields_)
    if (f.size() > kMaxNameBytes) return Error::io("search index field name longer than 65535 bytes");
  for (const auto& [t, e] : terms_) {
    if (t.size() > kMaxNameBytes) return Error::io("search index term longer than 65535 bytes");
  }
  // Documents numbered densely and bitmaps laid out as a build lays them
  // out, so that equal indexes write equal bytes.
  if (changed_) {
    SearchIndex tidy = *this;
    tidy.renumber({});
    return tidy.write_binary(out);
  }
  std::string dictionary, postings;
  write_dictionary(dictionary, postings);

  out.append(search_format::kMagic);
  put_le(out, search_format::kVersion);
  put_le(out, uint16_t(fields_.size()));
  for (const auto& f : fields_) put_string(out, f);
  put_le(out, uint32_t(doc_ids_.size()));
  for (uint64_t id : doc_ids_) put_le(out, id);
  for (uint16_t c : token_counts_) put_le(out, c);
  put_le(out, uint64_t(dictionary.size()));
  out.append(dictionary);
  put_le(out, uint64_t(postings.size()));
  out.append(postings);
  // Entries by term in byte order, then by field or block.
  put_le(out, uint32_t(field_entries_));
  for (std::string_view t : terms_.order()) {
    for (const auto& [f, docs] : terms_.find(t)->fields) {
      put_string(out, t);
      put_le(out, f);
      write_bitmap(out, docs);
    }
  }
  put_le(out, uint32_t(block_entries_));
  for (std::string_view t : terms_.order()) {
    for (const auto& [block, docs] : terms_.find(t)->blocks) {
      put_string(out, t);
      put_le(out, block);
      write_bitmap(out, docs);
    }
  }
  return {};
}

Result<SearchIndex> SearchIndex::read_binary(std::string_view& in) {
  std::string_view r = in;
  std::string_view magic;
  if (!take_bytes(r, search_format::kMagic.size(), magic)) return unexpected_end();
  if (magic != search_format::kMagic) return Error::io("bad search index magic");
  uint32_t version = 0;
  if (!take(r, version)) return unexpected_end();
  if (version != search_format::kVersion) return Error::io("search index version mismatch");

  SearchIndex ix;
  uint16_t nf = 0;
  if (!take(r, nf)) return unexpected_end();
  if (nf > kMaxFields) return Error::io("search index supports at most 256 fields");
  ix.fields_.reserve(nf);
  for (uint16_t i = 0; i < nf; ++i) {
    auto name = read_string(r);
    if (!name) return name.error();
    ix.fields_.push_back(std::move(*name));
  }

  uint32_t n = 0;
  if (!take(r, n)) return unexpected_end();
  if (n > r.size() / sizeof(uint64_t)) return unexpected_end();
  ix.doc_ids_.resize(n);
  ix.id_to_index_.reserve(n);
  for (uint32_t d = 0; d < n; ++d) {
    (void)take(r, ix.doc_ids_[d]);
    ix.map_id(ix.doc_ids_[d], d);
  }
  const uint64_t counts = uint64_t(n) * nf;
  if (counts > r.size() / sizeof(uint16_t)) return unexpected_end();
  ix.token_counts_.resize(size_t(counts));
  for (uint16_t& c : ix.token_counts_) (void)take(r, c);

  uint64_t len = 0;
  std::string_view bytes;
  if (!take(r, len) || !take_bytes(r, len, bytes)) return unexpected_end();
  // Images built in memory are checked cheaply per lookup; one read from a
  // file must also match its checksum.
  // The dictionary and the postings are made again from the entries when
  // the index is written; the dictionary must still match its checksum.
  if (!fst_check_full(bytes)) return Error::io("search index dictionary damaged");
  if (!take(r, len) || !take_bytes(r, len, bytes)) return unexpected_end();

  uint32_t entries = 0;
  if (!take(r, entries)) return unexpected_end();
  if (entries > r.size() / kMinFieldEntryBytes) return unexpected_end();
  for (uint32_t i = 0; i < entries; ++i) {
    auto term = read_string(r);
    if (!term) return term.error();
    uint8_t f = 0;
    if (!take(r, f)) return unexpected_end();
    auto docs = read_bitmap(r);
    if (!docs) return docs.error();
    ix.terms_.get_or_add(*term).fields.emplace_back(f, std::move(*docs));
  }
  if (!take(r, entries)) return unexpected_end();
  if (entries > r.size() / kMinBlockEntryBytes) return unexpected_end();
  for (uint32_t i = 0; i < entries; ++i) {
    auto term = read_string(r);
    if (!term) return term.error();
    uint16_t block = 0;
    if (!take(r, block)) return unexpected_end();
    auto docs = read_bitmap(r);
    if (!docs) return docs.error();
    ix.terms_.get_or_add(*term).blocks.emplace_back(block, std::move(*docs));
  }
  ix.terms_.erase_if([&](TermEntries& e) {
    keep_last(e.fields);
    keep_last(e.blocks);
    std::erase_if(e.fields, [](const auto& entry) { return entry.second.empty(); });
    std::erase_if(e.blocks, [](const auto& entry) { return entry.second.empty(); });
    ix.field_entries_ += e.fields.size();
    ix.block_entries_ += e.blocks.size();
    return e.fields.empty() && e.blocks.empty();
  });
  in = r;
  return ix;
}

}  // namespace tolvane::search
