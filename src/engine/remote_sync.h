// RemoteSync: access to one remote image under "s3://bucket/prefix" during
// the remote open: the URL, the client, the manifest and whole-object reads
// checked against it. The payload file is not read here but in ranges
// through the block cache, which shares the client.
//
// Error texts (each reaches the caller unchanged):
//   "expected s3:// URL, got: {url}"   the URL does not begin with "s3://"
//   "S3 init: {}"                      the client refused its config
//   "S3 client init: {}"               the easy handle could not be made
//   "checking manifest: {}"            the manifest fetch failed (not a 404)
//   "reading manifest: {}"             its body could not be received
//   "parsing manifest: {}"             it is not a valid manifest
//   "fetching {name}: {}"              an object fetch failed, a missing
//                                      object, an unlisted name, a size or
//                                      CRC-32 mismatch included
//   "reading {name}: {}"               an object body could not be received
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/manifest.h"
#include "engine/s3_client.h"
#include "util/result.h"

namespace tolvane::inline engine {

// The connection settings handed over by the caller.
struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::optional<std::string> endpoint;
  bool allow_http = false;

  static S3Credentials make(std::string access_key_id, std::string secret_access_key,
                            std::string region) {
    return S3Credentials{std::move(access_key_id), std::move(secret_access_key),
                         std::move(region), std::nullopt, false};
  }
  // Sets the endpoint (replacing an earlier one).
  S3Credentials& with_endpoint(std::string url) {
    endpoint = std::move(url);
    return *this;
  }
};

struct S3Url {
  std::string bucket;
  std::string prefix;  // as written after the bucket's "/", possibly empty or ending in "/"
};

// "s3://" (exactly, case-sensitive), then the bucket up to the first "/",
// then the prefix: everything after it. "expected s3:// URL, got: {url}"
// otherwise.
Result<S3Url> parse_s3_url(std::string_view url);

// The key of file `name` under `prefix`: "{prefix}/{name}", or `name` alone
// when the prefix is empty. (The client drops empty path segments, so a
// prefix ending in "/" names the same objects.)
std::string object_key(std::string_view prefix, std::string_view name);

class RemoteSync {
 public:
  static Result<RemoteSync> from_url(std::string_view url, const S3Credentials& creds);
  static Result<RemoteSync> from_store(std::shared_ptr<S3Client> client, std::string_view prefix);

  // Reads "manifest.json" (at most kMaxManifestBytes) and keeps it for
  // fetch_file. An empty answer when the object does not exist.
  Result<std::optional<Manifest>> get_manifest();

  // Fetches the object of a file the manifest lists (its first segment of
  // that name) and checks it: the download stops past the listed size; a
  // different size reads "fetching {name}: size {got} differs from manifest
  // size {listed}", a wrong checksum "fetching {name}: CRC-32 mismatch". A
  // name not listed (or no manifest read yet) is refused without a request:
  // "fetching {name}: not listed in the manifest".
  Result<std::string> fetch_file(std::string_view name);
  // The same, but a listed object that does not exist in the store is none
  // rather than an error.
  Result<std::optional<std::string>> fetch_if_present(std::string_view name);

  // The manifest read by get_manifest (nullptr before, or when none exists).
  const Manifest* manifest() const { return manifest_ ? &*manifest_ : nullptr; }
  const std::shared_ptr<S3Client>& client() const { return client_; }
  const std::string& prefix() const { return prefix_; }
  std::string object_key(std::string_view name) const { return engine::object_key(prefix_, name); }

 private:
  RemoteSync(std::shared_ptr<S3Client> client, std::string prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)) {}
  // fetch_file; sets `missing` when the failure is that the object does not exist.
  Result<std::string> fetch(std::string_view name, bool& missing);

  std::shared_ptr<S3Client> client_;
  std::string prefix_;
  std::optional<Manifest> manifest_;
};

}  // namespace tolvane::engine
