// S3Client: a read-only client of S3-compatible object storage on libcurl's
// easy interface. It fetches whole objects and byte ranges, signed with AWS
// Signature V4; nothing else (no listing, no writes).
//
// Transport rules, fixed for every request:
// - HTTPS with peer and host verification, TLS 1.2 or newer. Plain HTTP only
//   when the config allows it and the endpoint is written "http://...".
// - No redirects (a 3xx answer is an error), no proxy and nothing else taken
//   from the environment, never verbose output, no signals.
// - Deadlines (S3Deadlines): connecting (TCP and TLS) within 10 s, and the
//   whole request, connect included, within 60 s plus 1 s per MiB of the
//   largest answer it accepts (the object's listed size, the range's
//   length); besides, a stall (under 1 byte/s for 30 s) ends it sooner. A
//   server that does not answer, or answers a few bytes at a time, fails the
//   request in bounded time. A failed request is not retried here.
// - Requests go to "<endpoint>/<bucket>/<key>" (path style) with an endpoint,
//   otherwise to "https://<bucket>.s3.<region>.amazonaws.com/<key>" (path
//   style on "s3.<region>.amazonaws.com" when the bucket name holds a dot).
//   The key is split at "/", empty segments dropped, each segment
//   percent-encoded once (unreserved bytes kept).
//
// Error texts never hold the secret key, a request header or a body: an HTTP
// failure reads "HTTP {status} ({code})" with only the S3 <Code> element of
// the answer (bounded, printable; "HTTP 404" alone when there is none), a
// transport failure names libcurl's reason. The texts carry no prefix; the
// callers put "fetching {name}: " and the like in front.
//
// Thread-safe: requests on one client are serialised by a mutex and each runs
// to completion on the calling thread; the one easy handle is reused, so its
// connection stays open between requests.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tolvane::inline engine {

// The time limits of every request.
struct S3Deadlines {
  std::chrono::milliseconds connect{10'000};  // TCP connection and TLS handshake
  // The whole request, connect included: `request`, plus `per_mib` for each
  // MiB (pro rata) of the largest answer the request accepts.
  std::chrono::milliseconds request{60'000};
  std::chrono::milliseconds per_mib{1'000};
};

// The deadline of a whole request that accepts at most `max_bytes`: at
// least 1 ms, saturating at the largest count of milliseconds.
std::chrono::milliseconds request_deadline(const S3Deadlines& d, uint64_t max_bytes);

struct S3Config {
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  // Base URL of an S3-compatible service: "https://host[:port][/path]",
  // "http://..." (only with allow_http) or "host[:port]" (HTTPS).
  std::optional<std::string> endpoint;
  bool allow_http = false;
  // The remote mode's limits; only tests shorten them.
  S3Deadlines deadlines;
};

// What the request URL is made of, checked and normalised by create().
struct S3Target {
  std::string scheme;  // "https" or "http"
  std::string host;    // host[:port], as given (an IPv6 literal in brackets)
  std::string base_path;  // "" or "/path" without a trailing "/"
  bool path_style = true;  // bucket as the first path segment
};

// The checks of create(), exposed for tests. An error text (without prefix)
// when the config is refused.
Status check_bucket_name(std::string_view bucket);
Status check_region(std::string_view region);
Result<S3Target> parse_endpoint(const S3Config& cfg);
// The key as a URL path: "/" + segments percent-encoded, empty ones dropped.
std::string encode_key_path(std::string_view key);
// The full request URL of `key`.
std::string object_url(const S3Target& t, std::string_view bucket, std::string_view key);

class S3Client {
 public:
  // Checks the config and builds the client; refusals read "S3 init: {}"
  // (bad endpoint, plain HTTP not allowed, bucket or region outside S3's
  // rules). A failure to create the easy handle reads "S3 client init: {}".
  // No request is made.
  static Result<std::shared_ptr<S3Client>> create(const S3Config& cfg);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // How a failed get went wrong, for callers that word the cases apart.
  struct Outcome {
    bool not_found = false;  // the server answered 404
    bool in_body = false;    // a 2xx answer whose body could not be received
    bool too_large = false;  // more than max_bytes arrived (or were announced)
  };

  // The whole object, refused ("larger than {max_bytes} bytes") as soon as
  // more than max_bytes have arrived. A 404 reads "HTTP 404 ({code})" and
  // sets outcome->not_found. The outcome (if given) is reset on every call.
  Result<std::string> get(std::string_view key, uint64_t max_bytes, Outcome* outcome = nullptr);

  // Exactly `len` bytes from `offset`: the answer must be a 206 whose
  // Content-Range reads "bytes offset-(offset+len-1)/expected_total" and
  // whose body is `len` bytes; anything else is an error. len must be > 0.
  Result<std::string> get_range(std::string_view key, uint64_t offset, uint64_t len,
                                uint64_t expected_total);

  // Requests made so far (each get or get_range counts one, failed or not).
  uint64_t requests() const { return requests_.load(std::memory_order_relaxed); }
  // Body bytes received so far.
  uint64_t bytes_received() const { return bytes_.load(std::memory_order_relaxed); }

  const std::string& bucket() const { return cfg_.bucket; }
  // The endpoint as configured ("" without one), for cache identities.
  std::string endpoint() const { return cfg_.endpoint.value_or(""); }

 private:
  struct Answer;
  S3Client(S3Config cfg, S3Target target, void* easy);
  Result<Answer> perform(std::string_view key, std::optional<std::pair<uint64_t, uint64_t>> range,
                         uint64_t max_bytes);

  S3Config cfg_;
  S3Target target_;
  std::mutex mu_;
  void* easy_ = nullptr;  // CURL*, used under mu_
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace tolvane::engine
