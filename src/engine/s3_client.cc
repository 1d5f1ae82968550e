/*
 * Implements the read-only S3 client on a single libcurl easy handle. create checks the bucket,
 * region and endpoint and turns them into an S3Target. get and get_range both go through perform,
 * which builds the URL with object_url, sets every transfer option again under mu_ and runs the
 * request while on_header and on_body fill a per-call Transfer. perform then maps the Transfer to
 * an Answer whose Fail value lets get and get_range word their errors differently. Text from a
 * server or a caller reaches an error message only through shown or error_code, which bound its
 * length and keep it printable.
 */
#include "engine/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace tolvane::inline engine {

namespace {

// SHA-256 of the empty body: every request is a GET without one.
constexpr const char* kEmptyBodySha256 =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// How much of an error answer is kept to find its <Code>.
constexpr size_t kMaxErrorBody = 4096;
// Longest <Code> value accepted; a longer one is ignored, and the error then reads only "HTTP
// {status}".
constexpr size_t kMaxCodeLen = 64;
// Default cap used by shown; past it the text ends in "...".
constexpr size_t kMaxShownText = 200;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) {
  return is_lower_alnum(c) || (c >= 'A' && c <= 'Z');
}
// The RFC 3986 unreserved set; encode_key_path keeps these bytes and percent-encodes every other
// byte.
bool is_unreserved(unsigned char c) {
  return is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// A text from the caller or a server, made safe to show: at most `max`
// bytes, printable ASCII kept, every other byte as \xNN.
std::string shown(std::string_view s, size_t max = kMaxShownText) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The cap counts input bytes, not output: each escaped byte becomes four characters, so 200
  // control bytes give 800 characters followed by "...".
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (s.size() > max) out += "...";
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != p[i]) return false;
  }
  return true;
}

bool looks_like_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i || j - i > 3) return false;
    ++parts;
    if (j == s.size()) return parts == 4;
    if (s[j] != '.') return false;
    i = j + 1;
  }
}

// The S3 <Code> element of an error answer, when it is there and plain.
std::string error_code(std::string_view body) {
  // Takes the first <Code> in the text without parsing XML; a code holding any byte other than
  // letters, digits, '.', '_' or '-' is dropped, not escaped.
  size_t b = body.find("<Code>");
  if (b == std::string_view::npos) return {};
  b += 6;
  size_t e = body.find("</Code>", b);
  if (e == std::string_view::npos || e - b == 0 || e - b > kMaxCodeLen) return {};
  std::string_view code = body.substr(b, e - b);
  for (char c : code) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return {};
  }
  return std::string(code);
}

std::string http_error(long status, std::string_view body) {
  std::string code = error_code(body);
  std::string t = "HTTP " + std::to_string(status);
  if (!code.empty()) t += " (" + code + ")";
  return t;
}

// curl_global_init runs at most once per process and its result is kept, so a failed first init
// makes every later create fail with the same reason.
Status global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Error::io(std::string("S3 client init: ") + curl_easy_strerror(rc));
  return {};
}

// "bytes first-last/total" exactly.
bool parse_content_range(std::string_view v, uint64_t& first, uint64_t& last, uint64_t& total) {
  if (!starts_with_nocase(v, "bytes ")) return false;
  const char* p = v.data() + 6;
  const char* e = v.data() + v.size();
  auto num = [&](uint64_t& out, char stop) {
    auto r = std::from_chars(p, e, out);
    if (r.ec != std::errc() || r.ptr == p) return false;
    p = r.ptr;
    if (stop) {
      if (p == e || *p != stop) return false;
      ++p;
    }
    return true;
  };
  // The && chain stops at the first failure, and p == e rejects any bytes after the total.
  return num(first, '-') && num(last, '/') && num(total, 0) && p == e;
}

}  // namespace

// ------------------------------------------------------------------ deadlines

std::chrono::milliseconds request_deadline(const S3Deadlines& d, uint64_t max_bytes) {
  using Ms = std::chrono::milliseconds;
  // The largest millisecond count; the result saturates there.
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<Ms::rep>::max());
  // Negative request or per_mib values count as zero.
  const uint64_t base = uint64_t(std::max<Ms::rep>(d.request.count(), 0));
  const uint64_t per_mib = uint64_t(std::max<Ms::rep>(d.per_mib.count(), 0));
  // max_bytes * per_mib / 2^20, rounded up, in 128 bits (no overflow).
  const unsigned __int128 scaled =
      (static_cast<unsigned __int128>(max_bytes) * per_mib + ((uint64_t(1) << 20) - 1)) >> 20;
  // With the defaults, a 3 MiB limit gives 3 * 1000 = 3000 ms plus 60000, so 63000 ms; a 1-byte
  // limit rounds up to 1 ms, giving 60001.
  const unsigned __int128 total = scaled + base;
  // At least 1 ms: a zero would tell the transfer library "no limit".
  return Ms(Ms::rep(total > kMax ? kMax : std::max<uint64_t>(uint64_t(total), 1)));
}

// ------------------------------------------------------------------ config checks

Status check_bucket_name(std::string_view b) {
  auto bad = [&](std::string_view why) {
    return Error::io("invalid bucket name \"" + shown(b, 80) + "\" (" + std::string(why) + ")");
  };
  // Each rule is checked in turn and the first one broken names the error, so "Ab" fails on its
  // length before its upper-case letter.
  if (b.size() < 3 || b.size() > 63) return bad("3 to 63 characters");
  for (char c : b) {
    if (!is_lower_alnum(c) && c != '.' && c != '-') {
      return bad("lower-case letters, digits, '.' and '-' only");
    }
  }
  // After the character check, only '.' or '-' can fail here.
  if (!is_lower_alnum(b.front()) || !is_lower_alnum(b.back())) {
    return bad("must begin and end with a letter or digit");
  }
  if (b.find("..") != std::string_view::npos) return bad("two adjacent periods");
  // Runs after the character check, so only digits and dots reach the IPv4 test.
  if (looks_like_ipv4(b)) return bad("formatted as an IP address");
  if (b.starts_with("xn--") || b.starts_with("sthree-")) return bad("reserved prefix");
  if (b.ends_with("-s3alias") || b.ends_with("--ol-s3")) return bad("reserved suffix");
  return {};
}

Status check_region(std::string_view r) {
  // Only length and characters are checked; any such region is accepted and used in the host name
  // and the signing scope.
  if (r.empty() || r.size() > 64) return Error::io("invalid region \"" + shown(r, 80) + "\"");
  for (char c : r) {
    if (!is_lower_alnum(c) && c != '-') {
      return Error::io("invalid region \"" + shown(r, 80) + "\" (lower-case letters, digits and '-' only)");
    }
  }
  return {};
}

Result<S3Target> parse_endpoint(const S3Config& cfg) {
  S3Target t;
  // Without an endpoint, the host is built from the checked bucket and region, so no parsing is
  // needed.
  if (!cfg.endpoint) {
    t.scheme = "https";
    if (cfg.bucket.find('.') != std::string::npos) {
      // A dotted bucket does not match the wildcard certificate as a host name.
      t.host = "s3." + cfg.region + ".amazonaws.com";
      t.path_style = true;
    } else {
      t.host = cfg.bucket + ".s3." + cfg.region + ".amazonaws.com";
      t.path_style = false;
    }
    return t;
  }
  std::string_view ep = *cfg.endpoint;
  for (char c : ep) {
    unsigned char u = static_cast<unsigned char>(c);
    // From here on every step sees only printable ASCII with no spaces.
    if (u <= 0x20 || u >= 0x7f) {
      return Error::io("endpoint \"" + shown(ep) + "\" holds a space, control or non-ASCII byte");
    }
  }
  std::string_view rest;
  if (starts_with_nocase(ep, "https://")) {
    t.scheme = "https";
    rest = ep.substr(8);
  } else if (starts_with_nocase(ep, "http://")) {
    if (!cfg.allow_http) return Error::io("plain HTTP endpoint needs allow_http=True");
    t.scheme = "http";
    rest = ep.substr(7);
  } else if (ep.find("://") != std::string_view::npos) {
    return Error::io("endpoint \"" + shown(ep) + "\" must use https:// or http://");
  } else {
    t.scheme = "https";
    rest = ep;
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Error::io("endpoint must not hold a query or fragment");
  }
  size_t slash = rest.find('/');
  // With no "/", the whole rest is the authority and the path stays empty.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    return Error::io("endpoint must not hold user info");
  }
  if (authority.empty()) return Error::io("endpoint \"" + shown(ep) + "\" has no host");
  // Only the character set is checked, not the form of a port or an IPv6 literal.
  for (char c : authority) {
    if (!is_alnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') {
      return Error::io("endpoint \"" + shown(ep) + "\" has an invalid host");
    }
  }
  // '%' is allowed so that an already-encoded path passes as written; it is not decoded or
  // re-encoded.
  for (char c : path) {
    if (!is_unreserved(static_cast<unsigned char>(c)) && c != '/' && c != '%') {
      return Error::io("endpoint \"" + shown(ep) + "\" has an invalid path");
    }
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  t.host = std::string(authority);
  t.base_path = std::string(path);
  // With an endpoint, path style is always used, whatever the bucket name.
  t.path_style = true;
  return t;
}

std::string encode_key_path(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size() + 8);
  size_t i = 0;
  // The <= lets the loop reach the segment after the last "/"; when j is the size, i becomes size
  // + 1 and the loop ends. Example: "a//b c/" gives "/a/b%20c", and "" or "///" give "/".
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) {
      out.push_back('/');
      for (size_t k = i; k < j; ++k) {
        unsigned char c = static_cast<unsigned char>(key[k]);
        if (is_unreserved(c)) {
          out.push_back(static_cast<char>(c));
        } else {
          out.push_back('%');
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
      }
    }
    i = j + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

std::string object_url(const S3Target& t, std::string_view bucket, std::string_view key) {
  std::string url = t.scheme + "://" + t.host + t.base_path;
  if (t.path_style) {
    url += '/';
    url += bucket;
  }
  url += encode_key_path(key);
  return url;
}

// ------------------------------------------------------------------ client

struct S3Client::Answer {
  // TooLarge, NotFound and InBody map one-to-one onto get's Outcome flags; Other covers every
  // other failure.
  enum Fail { None, TooLarge, NotFound, InBody, Other };
  Fail fail = None;
  std::string error;  // when fail != None
  long status = 0;
  std::string body;
  uint64_t total = 0;  // of a range answer, from its Content-Range
};

namespace {

// State of one transfer, seen by the callbacks.
struct Transfer {
  long status = 0;               // of the last status line
  long expect = 200;             // the 2xx status this request accepts
  std::string content_range;     // of the final answer
  // The body limit on_body enforces for an accepted answer.
  uint64_t max_bytes = 0;
  std::string body;              // of an accepted answer
  std::string error_body;        // first bytes of an error answer
  bool too_large = false;
  bool wrong_status = false;     // a 2xx other than `expect`: not read
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line resets the status and Content-Range, so an interim answer's values are
  // replaced by the final answer's.
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->content_range.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long st = 0;
      // The status is the number after the first space: "HTTP/1.1 206 Partial Content" gives 206,
      // and an unparsable line leaves 0.
      auto r = std::from_chars(line.data() + sp + 1, line.data() + line.size(), st);
      if (r.ec == std::errc()) t->status = st;
    }
  } else if (starts_with_nocase(line, "content-range:")) {
    std::string_view v = line.substr(14);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // At most 128 bytes are kept; a valid value, three numbers of at most 20 digits each after
    // "bytes ", fits well within that.
    t->content_range.assign(v.substr(0, 128));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Body bytes are sorted by the status the headers already gave: a 2xx either fills body or
  // aborts, and anything else, status 0 included, goes to error_body.
  if (t->status >= 200 && t->status < 300) {
    if (t->status != t->expect) {
      t->wrong_status = true;
      return 0;  // abort: nothing of this answer is wanted
    }
    // body never grows past max_bytes, so this subtraction cannot wrap: with a limit of 100 and 90
    // stored, a 20-byte chunk exceeds the 10 left and aborts before it is appended.
    if (len > t->max_bytes - t->body.size()) {
      t->too_large = true;
      return 0;
    }
    t->body.append(data, len);
    return len;
  }
  // error_body never grows past kMaxErrorBody, so room cannot wrap. Once it is full, returning 0
  // ends the transfer with a write error; perform reports the HTTP status first and never reaches
  // that error code.
  size_t room = kMaxErrorBody - t->error_body.size();
  t->error_body.append(data, std::min(room, len));
  if (t->error_body.size() >= kMaxErrorBody) return 0;  // enough to find the code
  return len;
}

}  // namespace

S3Client::S3Client(S3Config cfg, S3Target target, void* easy)
    : cfg_(std::move(cfg)), target_(std::move(target)), easy_(easy) {}

S3Client::~S3Client() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

Result<std::shared_ptr<S3Client>> S3Client::create(const S3Config& cfg) {
  // Config refusals get the "S3 init: " prefix, while global-init and handle failures use "S3
  // client init: ".
  auto refused = [](const Error& e) { return Error::io("S3 init: " + e.text); };
  if (auto s = check_bucket_name(cfg.bucket); !s) return refused(s.error());
  if (auto s = check_region(cfg.region); !s) return refused(s.error());
  auto target = parse_endpoint(cfg);
  if (!target) return refused(target.error());
  // libcurl is initialised only after the config passes, so a refused config never touches
  // libcurl.
  TV_TRY(global_init());
  CURL* easy = curl_easy_init();
  if (!easy) return Error::io("S3 client init: cannot create a transfer handle");
  // The client keeps its own copy of the config; create sends no request.
  return std::shared_ptr<S3Client>(new S3Client(cfg, std::move(*target), easy));
}

Result<S3Client::Answer> S3Client::perform(std::string_view key,
                                           std::optional<std::pair<uint64_t, uint64_t>> range,
                                           uint64_t max_bytes) {
  std::string url = object_url(target_, cfg_.bucket, key);
  std::string sigv4 = "aws:amz:" + cfg_.region + ":s3";
  std::string range_text;
  if (range) {
    // The end is inclusive: offset 100 with length 50 gives "100-149".
    range_text = std::to_string(range->first) + "-" + std::to_string(range->first + range->second - 1);
  }
  const std::chrono::milliseconds deadline = request_deadline(cfg_.deadlines, max_bytes);
  Transfer t;
  // A range request accepts only 206 and a whole-object request only 200; on_body aborts any other
  // 2xx.
  t.expect = range ? 206 : 200;
  t.max_bytes = max_bytes;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;

  // Everything before this line uses only locals and fixed fields; the lock covers the resets,
  // options and transfer on the shared handle.
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before any option can fail, so even a request whose option is refused counts.
  requests_.fetch_add(1, std::memory_order_relaxed);
  CURL* c = static_cast<CURL*>(easy_);
  // Clears the previous request's options, so every option below is set again on each call.
  curl_easy_reset(c);  // keeps the open connection
  // An http endpoint still allows https, while an https endpoint allows nothing else, for the
  // request and any redirect.
  const char* protocols = target_.scheme == "http" ? "http,https" : "https";
  curl_slist* headers = curl_slist_append(nullptr, kEmptyBodySha256);
  if (!headers) return Error::io("out of memory");
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(cfg_.deadlines.connect.count())) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(deadline.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERNAME, cfg_.access_key_id.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PASSWORD, cfg_.secret_access_key.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            // An announced length over the limit ends the request at its
            // headers (error answers keep room for their code).
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                             curl_off_t(std::min<uint64_t>(std::max<uint64_t>(max_bytes, kMaxErrorBody),
                                                           uint64_t(INT64_MAX)))) == CURLE_OK;
  // CURLOPT_RANGE takes the text without a "bytes=" prefix.
  if (ok && range) ok = curl_easy_setopt(c, CURLOPT_RANGE, range_text.c_str()) == CURLE_OK;
  if (!ok) {
    curl_slist_free_all(headers);
    // Reset on this path too, so no option still points at this frame's t, errbuf or headers after
    // the return.
    curl_easy_reset(c);
    return Error::io("S3 client init: a transfer option was refused");
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // Drop the pointers into this frame and the credentials from the handle.
  curl_easy_reset(c);
  // Adds only accepted body bytes; error bodies and aborted excess are not counted.
  bytes_.fetch_add(t.body.size(), std::memory_order_relaxed);

  const bool accepted = t.status == t.expect;
  Answer a;
  a.status = t.status;
  auto fail = [&](Answer::Fail f, std::string text) {
    a.fail = f;
    a.error = std::move(text);
    return a;
  };
  const bool success_status = t.status >= 200 && t.status < 300;
  // Checked first. on_body's own abort sets too_large, and libcurl's announced-length refusal
  // counts only under a 2xx status; with an error status the check falls through to the HTTP error
  // below.
  if (t.too_large || (rc == CURLE_FILESIZE_EXCEEDED && success_status)) {
    return fail(Answer::TooLarge, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  // A 2xx other than the expected one, which on_body aborted before reading.
  if (t.wrong_status) {
    return fail(Answer::Other, "HTTP " + std::to_string(t.status) + " answer to a " +
                                   (range ? "range request" : "whole-object request"));
  }
  if (t.status != 0 && (t.status < 200 || t.status >= 300)) {
    // An error answer (a 3xx included: redirects are not followed); the
    // transfer may have been cut short once the code was in hand. A 404
    // means a missing object unless the code says otherwise (NoSuchBucket).
    std::string code = error_code(t.error_body);
    // A 404 with NoSuchBucket is Other; a 404 with NoSuchKey or with no readable code is NotFound.
    bool missing = t.status == 404 && (code.empty() || code == "NoSuchKey");
    return fail(missing ? Answer::NotFound : Answer::Other, http_error(t.status, t.error_body));
  }
  // A transport failure: under the expected status the headers arrived but the body did not, hence
  // InBody; otherwise, as with status 0 after a connect timeout, Other.
  if (rc != CURLE_OK) {
    // errbuf is preferred for its detail and passed through shown; libcurl's generic message is
    // the fallback.
    std::string why = errbuf[0] ? shown(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(accepted ? Answer::InBody : Answer::Other, std::move(why));
  }
  // Reached when rc is OK but the status differs, e.g. a 200 with an empty body to a range
  // request, where on_body never ran.
  if (!accepted) return fail(Answer::Other, "HTTP " + std::to_string(t.status) + " answer");
  a.body = std::move(t.body);
  if (range) {
    uint64_t first = 0, last = 0;
    const uint64_t want_last = range->first + range->second - 1;
    // The answered range must equal the one asked exactly; the total is kept in a.total for
    // get_range to compare.
    if (!parse_content_range(t.content_range, first, last, a.total)) {
      return fail(Answer::Other, "range answer without a valid Content-Range (\"" +
                                     shown(t.content_range, 80) + "\")");
    }
    if (first != range->first || last != want_last) {
      return fail(Answer::Other, "range answer for bytes " + std::to_string(first) + "-" +
                                     std::to_string(last) + ", asked " + range_text);
    }
  }
  return a;
}

Result<std::string> S3Client::get(std::string_view key, uint64_t max_bytes, Outcome* outcome) {
  // Reset before the request, so a caller reusing one Outcome never sees flags from an earlier
  // call.
  if (outcome) *outcome = Outcome{};
  auto r = perform(key, std::nullopt, max_bytes);
  // Errors from perform itself, such as a refused option, leave every Outcome flag false.
  if (!r) return r.error();
  Answer& a = *r;
  if (a.fail != Answer::None) {
    if (outcome) {
      outcome->too_large = a.fail == Answer::TooLarge;
      outcome->not_found = a.fail == Answer::NotFound;
      outcome->in_body = a.fail == Answer::InBody;
    }
    return Error::io(std::move(a.error));
  }
  return std::move(a.body);
}

Result<std::string> S3Client::get_range(std::string_view key, uint64_t offset, uint64_t len,
                                        uint64_t expected_total) {
  // Refused before any request: a zero length has no inclusive end byte to ask for.
  if (len == 0) return Error::io("empty range asked");
  // Written without an addition: offset 900, len 200 and total 1000 fail because 200 > 100. The
  // check also keeps offset + len - 1 in perform from wrapping.
  if (offset > expected_total || len > expected_total - offset) {
    return Error::io("range " + std::to_string(offset) + "+" + std::to_string(len) + " past the size " +
                     std::to_string(expected_total));
  }
  // len is also the byte limit, so more bytes than the range ends as TooLarge, reworded below.
  auto r = perform(key, std::make_pair(offset, len), len);
  if (!r) return r.error();
  Answer& a = *r;
  if (a.fail == Answer::TooLarge) return Error::io("range answer longer than " + std::to_string(len) + " bytes");
  if (a.fail != Answer::None) return Error::io(std::move(a.error));
  // The object's size from Content-Range must match the caller's expected size, so a changed
  // object fails even if the asked bytes arrived.
  if (a.total != expected_total) {
    return Error::io("size " + std::to_string(a.total) + " differs from manifest size " +
                     std::to_string(expected_total));
  }
  // A body shorter than asked can pass perform once Content-Range matched; only this check catches
  // it.
  if (a.body.size() != len) {
    return Error::io("short range answer: " + std::to_string(a.body.size()) + " of " +
                     std::to_string(len) + " bytes");
  }
  return std::move(a.body);
}

}  // namespace tolvane::engine
