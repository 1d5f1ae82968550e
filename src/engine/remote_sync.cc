#include "engine/remote_sync.h"

#include "util/crc32.h"

namespace tolvane::inline engine {

Result<S3Url> parse_s3_url(std::string_view url) {
  if (!url.starts_with("s3://")) return Error::io("expected s3:// URL, got: " + std::string(url));
  std::string_view rest = url.substr(5);
  size_t slash = rest.find('/');
  S3Url u;
  if (slash == std::string_view::npos) {
    u.bucket = std::string(rest);
  } else {
    u.bucket = std::string(rest.substr(0, slash));
    u.prefix = std::string(rest.substr(slash + 1));
  }
  return u;
}

std::string object_key(std::string_view prefix, std::string_view name) {
  // An empty prefix adds no leading "/": with name "m", prefix "" gives "m" and prefix "p" gives
  // "p/m".
  if (prefix.empty()) return std::string(name);
  std::string k;
  k.reserve(prefix.size() + 1 + name.size());
  k.append(prefix);
  k.push_back('/');
  k.append(name);
  return k;
}

Result<RemoteSync> RemoteSync::from_url(std::string_view url, const S3Credentials& creds) {
  auto u = parse_s3_url(url);
  if (!u) return u.error();
  S3Config cfg;
  cfg.bucket = std::move(u->bucket);
  cfg.access_key_id = creds.access_key_id;
  cfg.secret_access_key = creds.secret_access_key;
  cfg.region = creds.region;
  cfg.endpoint = creds.endpoint;
  cfg.allow_http = creds.allow_http;
  auto client = S3Client::create(cfg);
  if (!client) return client.error();
  return from_store(std::move(*client), u->prefix);
}

Result<RemoteSync> RemoteSync::from_store(std::shared_ptr<S3Client> client, std::string_view prefix) {
  if (!client) return Error::io("S3 client init: no client");
  return RemoteSync(std::move(client), std::string(prefix));
}

Result<std::optional<Manifest>> RemoteSync::get_manifest() {
  // Cleared first, so after a failed or missing read every later fetch refuses every name instead
  // of using an older manifest.
  manifest_.reset();
  S3Client::Outcome out;
  auto body = client_->get(object_key(kManifestName), kMaxManifestBytes, &out);
  if (!body) {
    // get sets at most one Outcome flag, so the order of these tests decides nothing; a 404
    // becomes an empty answer, not an error.
    if (out.not_found) return std::optional<Manifest>();
    if (out.in_body) return Error::io("reading manifest: " + body.error().text);
    return Error::io("checking manifest: " + body.error().text);
  }
  auto m = read_manifest(*body);
  if (!m) return Error::io("parsing manifest: " + m.error().text);
  manifest_ = std::move(*m);
  return std::optional<Manifest>(*manifest_);
}

Result<std::string> RemoteSync::fetch_file(std::string_view name) {
  bool missing = false;
  return fetch(name, missing);
}

Result<std::optional<std::string>> RemoteSync::fetch_if_present(std::string_view name) {
  bool missing = false;
  auto bytes = fetch(name, missing);
  // Checked before ok(), because fetch still returns an error Result for a missing object; only
  // that case becomes an empty optional.
  if (missing) return std::optional<std::string>();
  if (!bytes.ok()) return bytes.error();
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> RemoteSync::fetch(std::string_view name, bool& missing) {
  missing = false;
  const ManifestSegment* seg = manifest_ ? manifest_->find(name) : nullptr;
  std::string what(name);
  if (!seg) return Error::io("fetching " + what + ": not listed in the manifest");
  S3Client::Outcome out;
  // The listed size is the byte limit, so the client stops receiving once more than seg->size
  // bytes arrive and reports too_large.
  auto body = client_->get(object_key(name), seg->size, &out);
  if (!body) {
    if (out.too_large) {
      return Error::io("fetching " + what + ": larger than manifest size " + std::to_string(seg->size));
    }
    if (out.in_body) return Error::io("reading " + what + ": " + body.error().text);
    // Set only on this path, so oversize, size and CRC failures never count as missing.
    missing = out.not_found;
    return Error::io("fetching " + what + ": " + body.error().text);
  }
  // A shorter body stays within the client's limit, so exact equality is checked here: 90 bytes
  // against a listed 100 fails.
  if (body->size() != seg->size) {
    return Error::io("fetching " + what + ": size " + std::to_string(body->size()) +
                     " differs from manifest size " + std::to_string(seg->size));
  }
  if (crc32(*body) != seg->crc32) return Error::io("fetching " + what + ": CRC-32 mismatch");
  return std::move(*body);
}

}  // namespace tolvane::engine
