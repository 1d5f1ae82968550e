// The object-store client and the remote image access: URL parsing, object
// keys and their encoding, the client's config refusals, the manifest
// reader, and the client's answers to what a server sends (a canned HTTP
// server on the loopback interface stands in for the store).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/block_cache.h"
#include "engine/manifest.h"
#include "engine/payload_remote.h"
#include "engine/remote_sync.h"
#include "engine/s3_client.h"
#include "util/crc32.h"

using namespace tolvane;

namespace {

// Every test that sees an error text or a request checks that this value is absent from it.
// config() puts it in as the secret key, and s3_error echoes it in server bodies, so a leak
// anywhere shows as a failed check.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY";

// Builds a client config with fixed credentials and region; only bucket, endpoint and allow_http
// vary between cases. Without an endpoint the client derives its host from bucket and region, as
// RequestUrls shows.
S3Config config(std::string bucket = "bucket", std::optional<std::string> endpoint = std::nullopt,
                bool allow_http = false) {
  S3Config c;
  c.bucket = std::move(bucket);
  c.access_key_id = "AKIDEXAMPLE";
  c.secret_access_key = kSecret;
  c.region = "us-east-1";
  c.endpoint = std::move(endpoint);
  c.allow_http = allow_http;
  return c;
}

// `pattern` with "*" standing for any text.
bool matches(std::string_view text, std::string_view pattern) {
  // Text before the first star must be a prefix of the text. Each later literal part is matched at
  // its first occurrence after the previous match, and the part after the last star must be a
  // suffix. Example: text "abcXdef", pattern "ab*X*ef": the prefix "ab" leaves "cXdef" and "X*ef";
  // "X" is found at 1, leaving "def" and "ef"; "def" ends with "ef", so true.
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  while (true) {
    size_t next = pattern.find('*');
    if (next == std::string_view::npos) return text.ends_with(pattern);
    size_t at = text.find(pattern.substr(0, next));
    if (at == std::string_view::npos) return false;
    // Skips past the matched literal: `at` is where it starts and `next` is its length, since the
    // pattern part runs up to the next star.
    text.remove_prefix(at + next);
    pattern.remove_prefix(next + 1);
  }
}

// ------------------------------------------------------------------ URLs and keys

TEST(RemoteUrl, ParsesBucketAndPrefix) {
  // Refused cases leave bucket and prefix empty. For them, only the error text is checked: a fixed
  // lead followed by the URL exactly as given.
  struct Case {
    const char* url;
    bool ok;
    const char* bucket;
    const char* prefix;
  };
  // The scheme is matched case-sensitively, so upper case, a single slash or another scheme are
  // refused. The prefix is kept byte for byte after the first slash past the bucket: a trailing
  // slash, an extra leading slash, spaces, "=" and UTF-8 all stay undecoded.
  const Case cases[] = {
      {"s3://bucket", true, "bucket", ""},
      {"s3://bucket/", true, "bucket", ""},
      {"s3://bucket/images/v1", true, "bucket", "images/v1"},
      {"s3://bucket/images/v1/", true, "bucket", "images/v1/"},
      {"s3://bucket/a b=\xc3\xa9/x", true, "bucket", "a b=\xc3\xa9/x"},
      {"s3://bucket//double", true, "bucket", "/double"},
      {"S3://bucket/x", false, "", ""},
      {"s3:/bucket", false, "", ""},
      {"s3:", false, "", ""},
      {"", false, "", ""},
      {"https://bucket/x", false, "", ""},
  };
  for (const Case& c : cases) {
    auto u = parse_s3_url(c.url);
    ASSERT_EQ(u.ok(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(u->bucket, c.bucket) << c.url;
      EXPECT_EQ(u->prefix, c.prefix) << c.url;
    } else {
      // The whole refusal text is compared, so any change to its wording fails here.
      EXPECT_EQ(u.error().text, std::string("expected s3:// URL, got: ") + c.url);
    }
  }
}

// object_key joins a non-empty prefix and the name with one "/" and collapses nothing.
// encode_key_path then drops empty segments and percent-encodes each remaining segment once. A "%"
// already in a key is encoded again, so "%2F" becomes "%252F", and ".." is kept as a segment.
TEST(RemoteUrl, ObjectKeysAndTheirPaths) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* key;
    const char* path;
  };
  const Case cases[] = {
      {"", "manifest.json", "manifest.json", "/manifest.json"},
      {"img", "nodes.bin", "img/nodes.bin", "/img/nodes.bin"},
      // A trailing "/" and repeated slashes name the same objects.
      {"img/", "nodes.bin", "img//nodes.bin", "/img/nodes.bin"},
      {"/a//b/", "x", "/a//b//x", "/a/b/x"},
      // Each segment encoded once; unreserved bytes kept.
      {"a b=\xc3\xa9", "x.bin", "a b=\xc3\xa9/x.bin", "/a%20b%3D%C3%A9/x.bin"},
      {"p%2F+q", "v~_-.bin", "p%2F+q/v~_-.bin", "/p%252F%2Bq/v~_-.bin"},
      {"..", "x", "../x", "/../x"},
      {"", "", "", "/"},
  };
  for (const Case& c : cases) {
    std::string key = object_key(c.prefix, c.name);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(encode_key_path(key), c.path) << c.key;
  }
}

TEST(RemoteUrl, RequestUrls) {
  // Virtual-hosted without an endpoint, path style for a dotted bucket or an
  // explicit endpoint (whose path is kept, without its trailing "/").
  struct Case {
    const char* bucket;
    std::optional<std::string> endpoint;
    bool allow_http;
    const char* url;
  };
  // The endpoint's scheme is read case-insensitively and written lower case, and a bare host:port
  // gets https. An IPv6 literal keeps its brackets. A dotted bucket is moved into the path, while
  // a plain bucket without endpoint goes into the host name.
  const Case cases[] = {
      {"bucket", std::nullopt, false, "https://bucket.s3.us-east-1.amazonaws.com/k/x.bin"},
      {"my.bucket", std::nullopt, false, "https://s3.us-east-1.amazonaws.com/my.bucket/k/x.bin"},
      {"bucket", "127.0.0.1:9000", false, "https://127.0.0.1:9000/bucket/k/x.bin"},
      {"bucket", "https://store.example/base/", false, "https://store.example/base/bucket/k/x.bin"},
      {"bucket", "HTTPS://store.example", false, "https://store.example/bucket/k/x.bin"},
      {"bucket", "http://127.0.0.1:9000", true, "http://127.0.0.1:9000/bucket/k/x.bin"},
      {"bucket", "https://[::1]:9000", true, "https://[::1]:9000/bucket/k/x.bin"},
  };
  // Each config must both yield the expected URL and be accepted whole by S3Client::create, so
  // parse_endpoint and create are held to the same cases.
  for (const Case& c : cases) {
    S3Config cfg = config(c.bucket, c.endpoint, c.allow_http);
    auto t = parse_endpoint(cfg);
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().text;
    EXPECT_EQ(object_url(*t, c.bucket, "k/x.bin"), c.url);
    EXPECT_TRUE(S3Client::create(cfg).ok()) << c.url;
  }
}

TEST(RemoteUrl, ConfigRefusals) {
  struct Case {
    S3Config cfg;
    const char* text;  // the whole error; "*" stands for any text
  };
  // Changes only the region of the default config, so each region case can fail for the region
  // alone.
  auto with_region = [](const char* r) {
    S3Config c = config();
    c.region = r;
    return c;
  };
  // Bytes outside printable ASCII are shown escaped as \xNN in the error, which is why the bucket
  // holding a newline appears with \x0a. The last region case carries CR LF and a header line, and
  // it must be refused at init. A star stands for the long tail of an error.
  const Case cases[] = {
      {config("bucket", "http://127.0.0.1:9000"), "S3 init: plain HTTP endpoint needs allow_http=True"},
      {config("bucket", "HTTP://127.0.0.1:9000"), "S3 init: plain HTTP endpoint needs allow_http=True"},
      {config("bucket", "https://user:pw@host"), "S3 init: endpoint must not hold user info"},
      {config("bucket", "https://host/?x=1"), "S3 init: endpoint must not hold a query or fragment"},
      {config("bucket", "https://host/#f"), "S3 init: endpoint must not hold a query or fragment"},
      {config("bucket", "ftp://host"), "S3 init: endpoint \"ftp://host\" must use https:// or http://"},
      {config("bucket", "https://"), "S3 init: endpoint \"https://\" has no host"},
      {config("bucket", "https://ho st"), "S3 init: endpoint \"https://ho st\" holds a space*"},
      {config("bucket", "https://h\xc3\xa9"), "S3 init: endpoint \"https://h\\xc3\\xa9\" holds*"},
      {config("ab"), "S3 init: invalid bucket name \"ab\" (3 to 63 characters)"},
      {config(std::string(64, 'a')), "S3 init: invalid bucket name*(3 to 63 characters)"},
      {config("Bucket"), "S3 init: invalid bucket name \"Bucket\" (lower-case*"},
      {config("buck_et"), "S3 init: invalid bucket name \"buck_et\" (lower-case*"},
      {config("buck\net"), "S3 init: invalid bucket name \"buck\\x0aet\" (lower-case*"},
      {config("-bucket"), "S3 init: invalid bucket name \"-bucket\" (must begin*"},
      {config("bucket."), "S3 init: invalid bucket name \"bucket.\" (must begin*"},
      {config("a..b"), "S3 init: invalid bucket name \"a..b\" (two adjacent periods)"},
      {config("192.168.1.10"), "S3 init: invalid bucket name \"192.168.1.10\" (formatted as an IP address)"},
      {config("xn--bucket"), "S3 init: invalid bucket name \"xn--bucket\" (reserved prefix)"},
      {config("b-s3alias"), "S3 init: invalid bucket name \"b-s3alias\" (reserved suffix)"},
      {with_region("US-EAST-1"), "S3 init: invalid region \"US-EAST-1\"*"},
      {with_region("us_east_1"), "S3 init: invalid region \"us_east_1\"*"},
      {with_region(""), "S3 init: invalid region \"\""},
      {with_region("us-east-1\r\nX-Injected: 1"), "S3 init: invalid region*"},
  };
  // Every refusal is also searched for the secret, since a refused config still carries it.
  for (const Case& c : cases) {
    auto r = S3Client::create(c.cfg);
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& got = r.error().text;
    EXPECT_TRUE(matches(got, c.text)) << got << " vs " << c.text;
    EXPECT_EQ(got.find(kSecret), std::string::npos);
  }
}

TEST(RemoteUrl, FromUrlWordsTheRefusals) {
  S3Credentials creds = S3Credentials::make("AKID", kSecret, "us-east-1");
  EXPECT_EQ(RemoteSync::from_url("S3://b/x", creds).error().text, "expected s3:// URL, got: S3://b/x");
  EXPECT_EQ(RemoteSync::from_url("s3://", creds).error().text,
            "S3 init: invalid bucket name \"\" (3 to 63 characters)");
  // Setting an http endpoint does not by itself allow plain HTTP; allow_http is set separately
  // below, and only then is the URL accepted.
  creds.with_endpoint("http://127.0.0.1:1");
  EXPECT_EQ(RemoteSync::from_url("s3://bucket", creds).error().text,
            "S3 init: plain HTTP endpoint needs allow_http=True");
  creds.allow_http = true;
  auto rs = RemoteSync::from_url("s3://bucket/img/", creds);
  ASSERT_TRUE(rs.ok());
  // The prefix keeps its trailing slash and object_key adds another, as in
  // ObjectKeysAndTheirPaths.
  EXPECT_EQ(rs->prefix(), "img/");
  EXPECT_EQ(rs->object_key("nodes.bin"), "img//nodes.bin");
  // Nothing is fetched before a manifest lists it.
  EXPECT_EQ(rs->fetch_file("nodes.bin").error().text, "fetching nodes.bin: not listed in the manifest");
  // Zero requests shows the refusal came from the absent manifest, not from a failed request to
  // the unreachable port 1.
  EXPECT_EQ(rs->client()->requests(), 0u);
}

// ------------------------------------------------------------------ manifest

std::string seg(const char* name, const char* size, const char* crc) {
  // Inserts size and crc unquoted, so the caller's text stands as the JSON value.
  return std::string("{\"name\":\"") + name + "\",\"size\":" + size + ",\"crc32\":" + crc + "}";
}

TEST(Manifest, ReaderMemberRules) {
  const std::string ok_seg = seg("nodes.bin", "10", "7");
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted; otherwise the start of the error
  };
  // Error texts are checked only as prefixes, so each case pins the start of its message. The
  // bounds are: version and crc32 fit unsigned 32 bits, and generation and size fit unsigned 64
  // bits. The all-maximum case is accepted and the one-past cases are refused; negatives and
  // fractions are refused too.
  const Case cases[] = {
      {R"({"version":1,"generation":2,"segments":[)" + ok_seg + R"(],"created_unix":3})", nullptr},
      // Any order, unknown members skipped (top level and in a segment).
      {R"({"created_unix":3,"extra":{"x":[1,2]},"segments":[{"crc32":7,"zz":null,"size":10,"name":"nodes.bin"}],"generation":2,"version":1})",
       nullptr},
      {R"({"version":1,"generation":2,"segments":[],"created_unix":3})", nullptr},
      {R"({"version":4294967295,"generation":18446744073709551615,"segments":[{"name":"a","size":18446744073709551615,"crc32":4294967295}],"created_unix":0})",
       nullptr},
      // Missing members.
      {R"({"version":1,"generation":2,"segments":[]})", "missing field `created_unix`"},
      {R"({"generation":2,"segments":[],"created_unix":3})", "missing field `version`"},
      {R"({"version":1,"generation":2,"created_unix":3})", "missing field `segments`"},
      {R"({"version":1,"generation":2,"segments":[{"name":"a","size":1}],"created_unix":3})",
       "missing field `crc32`"},
      {R"({"version":1,"generation":2,"segments":[{"size":1,"crc32":1}],"created_unix":3})",
       "missing field `name`"},
      // Repeated members.
      {R"({"version":1,"version":1,"generation":2,"segments":[],"created_unix":3})", "duplicate field `version`"},
      {R"({"version":1,"generation":2,"segments":[{"name":"a","size":1,"size":1,"crc32":1}],"created_unix":3})",
       "duplicate field `size`"},
      // Out of range and wrong types.
      {R"({"version":4294967296,"generation":2,"segments":[],"created_unix":3})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"generation":18446744073709551616,"segments":[],"created_unix":3})", "invalid"},
      {R"({"version":1,"generation":-1,"segments":[],"created_unix":3})", "invalid"},
      {R"({"version":1,"generation":2,"segments":[{"name":"a","size":1.5,"crc32":1}],"created_unix":3})",
       "invalid type: floating point `1.5`"},
      {R"({"version":1,"generation":2,"segments":[{"name":"a","size":1,"crc32":4294967296}],"created_unix":3})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"generation":2,"segments":[{"name":7,"size":1,"crc32":1}],"created_unix":3})",
       "invalid type: integer `7`"},
      {R"({"version":null,"generation":2,"segments":[],"created_unix":3})", "invalid type: null"},
      {R"({"version":1,"generation":2,"segments":{},"created_unix":3})", "invalid type: map"},
      // The array forms are refused.
      {R"([1,2,[],3])", "invalid type: sequence, expected struct Manifest"},
      {R"({"version":1,"generation":2,"segments":[["a",1,1]],"created_unix":3})",
       "invalid type: sequence, expected struct Segment"},
      // Not JSON, or something after it.
      {"", "EOF"},
      {R"({"version":1,"generation":2,"segments":[],"created_unix":3} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto m = read_manifest(c.text);
    if (!c.error) {
      EXPECT_TRUE(m.ok()) << c.text << ": " << m.error().text;
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.text;
    // A position of 0 means the error text starts with the expected text.
    EXPECT_EQ(m.error().text.find(c.error), 0u) << c.text << " -> " << m.error().text;
  }
}

TEST(Manifest, ReadsWhatItWritesAndFindsTheFirstSegment) {
  Manifest m;
  m.version = 1;
  m.generation = 18446744073709551615ull;
  m.created_unix = 1700000000;
  // The names carry an encoded slash, a quote, a backslash and UTF-8, which the writer must escape
  // and the reader restore. The generation is the largest u64. "payloads.bin" appears twice with
  // different sizes, so find must return the first.
  m.segments = {{"payloads.bin", 65536 * 3 + 5, 0xdeadbeef},
                {"vectors_a%2Fb.bin", 0, 0},
                {"na\"me\\\xc3\xa9", 1, 2},
                {"payloads.bin", 1, 1}};
  auto back = read_manifest(write_manifest(m));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->version, m.version);
  EXPECT_EQ(back->generation, m.generation);
  EXPECT_EQ(back->created_unix, m.created_unix);
  ASSERT_EQ(back->segments.size(), m.segments.size());
  for (size_t i = 0; i < m.segments.size(); ++i) {
    EXPECT_EQ(back->segments[i].name, m.segments[i].name);
    EXPECT_EQ(back->segments[i].size, m.segments[i].size);
    EXPECT_EQ(back->segments[i].crc32, m.segments[i].crc32);
  }
  ASSERT_NE(back->find("payloads.bin"), nullptr);
  EXPECT_EQ(back->find("payloads.bin")->size, 65536u * 3 + 5);
  // find matches whole names only: a prefix of a listed name or an unlisted name gives nullptr.
  EXPECT_EQ(back->find("payloads"), nullptr);
  EXPECT_EQ(back->find("gin.bin"), nullptr);
}

// ------------------------------------------------------------------ the wire

// A loopback HTTP server answering each connection with the next canned
// answer (then closing it), and keeping the requests it read. A slow server
// sends each answer's first `fast_bytes` at once and the rest one byte per
// `byte_gap`, until the client goes away.
class CannedServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname.
  // The serving thread starts last, after fd_ and port_ are set, because run() uses fd_.
  explicit CannedServer(std::vector<std::string> answers,
                        std::chrono::milliseconds byte_gap = std::chrono::milliseconds(0),
                        size_t fast_bytes = 0)
      : answers_(std::move(answers)), byte_gap_(byte_gap), fast_bytes_(fast_bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A failure to bind or listen aborts the whole test binary rather than leaving a half-made
    // server.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // stopping_ ends a slow send loop. shutdown and close on the listening socket make a blocked
  // accept return an error, so run() returns and join can finish even when answers were left
  // unfetched.
  ~CannedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Always plain http on 127.0.0.1. Tests that need otherwise replace the scheme or read the port
  // after its first 17 characters.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, since run() appends from the serving thread.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  // Serves one connection per canned answer, in order, then returns. With no answers it returns at
  // once and accepts nothing.
  void run() {
    for (const std::string& answer : answers_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads until the blank line ending the headers; any request body is not read.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
        // A TLS client sends its handshake and then waits for the server, so waiting for a blank
        // line here would block. 0x16 as the first byte marks a TLS handshake record.
        if (req[0] == 0x16) break;  // a TLS handshake: answer in plain text at once
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      // Without byte_gap the whole answer goes in one send, repeated if partial. With a gap, bytes
      // before fast_bytes go at once and each later byte alone, with a sleep after it. Example: a
      // 100-byte answer with fast_bytes 40 gives one send of 40, then sixty one-byte sends. The
      // offset restarts at 0 for each answer.
      size_t off = 0;
      while (off < answer.size() && !stopping_) {
        const bool slow = byte_gap_.count() > 0 && off >= fast_bytes_;
        const size_t fast_end = byte_gap_.count() > 0 ? std::min(fast_bytes_, answer.size()) : answer.size();
        const size_t len = slow ? 1 : fast_end - off;
        // MSG_NOSIGNAL makes a write to a client that went away return an error instead of raising
        // SIGPIPE in the test process; the loop then stops.
        ssize_t n = ::send(c, answer.data() + off, len, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
        if (slow) std::this_thread::sleep_for(byte_gap_);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::vector<std::string> answers_;
  std::chrono::milliseconds byte_gap_;
  size_t fast_bytes_;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stopping_{false};
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, which the serving thread writes and the test thread copies.
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// content_length lets a case announce more bytes than the body holds, so the connection ends
// inside the body. The status text is a fixed placeholder; the tests go by the code alone.
std::string answer(int status, const std::string& body, const std::string& extra_headers = "",
                   std::optional<size_t> content_length = std::nullopt) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(content_length.value_or(body.size())) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

// Builds an error body whose Code element the client may show, while the secret and a signature
// string sit in other elements it must not show.
std::string s3_error(const std::string& code) {
  // Servers echo request details in their error bodies; none of it may be shown.
  return "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>signature for " + kSecret +
         "</Message><StringToSign>AWS4-HMAC-SHA256 secret</StringToSign></Error>";
}

// allow_http is set because the canned server speaks plain HTTP. The helper aborts instead of
// using ASSERT, which needs a function returning void.
std::shared_ptr<S3Client> client_for(const CannedServer& s) {
  auto c = S3Client::create(config("bucket", s.endpoint(), true));
  if (!c) std::abort();
  return *c;
}

TEST(S3ClientWire, WholeObjectAnswers) {
  struct Case {
    std::string answer;
    uint64_t max_bytes;
    const char* body;   // nullptr: refused
    const char* error;  // start of the error text
    // The brace lists fill not_found, in_body and too_large in that order, as the checks below
    // read them; {} means all three false.
    S3Client::Outcome outcome;
  };
  const std::string big(64, 'x');
  // Only a 404 with NoSuchKey or with no code sets not_found; a 404 with NoSuchBucket does not. A
  // body over max_bytes sets too_large, and a body cut short sets in_body. HTTP errors show the
  // status and at most a short plain code.
  const Case cases[] = {
      {answer(200, "hello"), 5, "hello", "", {}},
      {answer(200, ""), 0, "", "", {}},
      {answer(200, big), 10, nullptr, "larger than 10 bytes", {false, false, true}},
      {answer(404, s3_error("NoSuchKey")), 100, nullptr, "HTTP 404 (NoSuchKey)", {true, false, false}},
      {answer(404, ""), 100, nullptr, "HTTP 404", {true, false, false}},
      {answer(404, s3_error("NoSuchBucket")), 100, nullptr, "HTTP 404 (NoSuchBucket)", {}},
      {answer(403, s3_error("SignatureDoesNotMatch")), 100, nullptr, "HTTP 403 (SignatureDoesNotMatch)", {}},
      // A redirect is not followed.
      {answer(301, s3_error("PermanentRedirect"), "Location: http://127.0.0.1:1/elsewhere\r\n"), 100, nullptr,
       "HTTP 301 (PermanentRedirect)", {}},
      {answer(307, "", "Location: /bucket/other\r\n"), 100, nullptr, "HTTP 307", {}},
      // A code that is not plain, or too long, is left out.
      {answer(500, "<Error><Code>Bad Code\x01</Code></Error>"), 100, nullptr, "HTTP 500", {}},
      {answer(500, "<Error><Code>" + std::string(100, 'A') + "</Code></Error>"), 100, nullptr, "HTTP 500", {}},
      {answer(503, std::string(10000, 'z') + "<Code>SlowDown</Code>"), 100, nullptr, "HTTP 503", {}},
      // A 206 to a whole-object request is not taken as the object.
      {answer(206, "hello", "Content-Range: bytes 0-4/5\r\n"), 100, nullptr,
       "HTTP 206 answer to a whole-object request", {}},
      // The connection ends inside the body.
      {answer(200, "0123456789", "", 100), 200, nullptr, "", {false, true, false}},
  };
  for (const Case& c : cases) {
    CannedServer server({c.answer});
    auto client = client_for(server);
    // Every flag starts true, so a flag the client fails to write shows as a mismatch wherever the
    // case expects false.
    S3Client::Outcome out{true, true, true};
    auto r = client->get("img/x.bin", c.max_bytes, &out);
    // Only the first 60 bytes of the answer go into failure messages.
    std::string shown = c.answer.substr(0, 60);
    if (c.body) {
      ASSERT_TRUE(r.ok()) << shown << " -> " << r.error().text;
      EXPECT_EQ(*r, c.body);
    } else {
      ASSERT_FALSE(r.ok()) << shown;
      EXPECT_EQ(r.error().text.find(c.error), 0u) << r.error().text;
      // For HTTP failures the whole text must be the status and code, which keeps body content out
      // of it.
      if (std::string_view(c.error).starts_with("HTTP")) {
        EXPECT_EQ(r.error().text, c.error);  // the code and nothing else
      }
      EXPECT_EQ(r.error().text.find(kSecret), std::string::npos);
      EXPECT_EQ(r.error().text.find("AWS4"), std::string::npos);
    }
    EXPECT_EQ(out.not_found, c.outcome.not_found) << shown;
    EXPECT_EQ(out.in_body, c.outcome.in_body) << shown;
    EXPECT_EQ(out.too_large, c.outcome.too_large) << shown;
    // One request counted by the client and one seen by the server: no retry and no followed
    // redirect.
    EXPECT_EQ(client->requests(), 1u);
    EXPECT_EQ(server.requests().size(), 1u) << "a redirect was followed: " << shown;
  }
}

// get_range(key, offset, length, object size) with offset 100 and length 10 in a 1000-byte object
// asks "bytes=100-109", both ends inclusive. The answer's Content-Range must name exactly those
// bytes and the manifest size.
TEST(S3ClientWire, RangeAnswersAreChecked) {
  struct Case {
    std::string answer;
    const char* error;  // nullptr: accepted
  };
  const std::string ten = "0123456789";
  // The header name is matched case-insensitively and surrounding spaces are allowed. A "*" total,
  // a missing header or a 200 is refused, and the body must be exactly the asked length.
  const Case cases[] = {
      {answer(206, ten, "Content-Range: bytes 100-109/1000\r\n"), nullptr},
      {answer(206, ten, "content-range:   bytes 100-109/1000  \r\n"), nullptr},
      {answer(200, ten), "HTTP 200 answer to a range request"},
      {answer(206, ten, "Content-Range: bytes 100-109/999\r\n"), "size 999 differs from manifest size 1000"},
      {answer(206, ten, "Content-Range: bytes 101-110/1000\r\n"), "range answer for bytes 101-110, asked 100-109"},
      {answer(206, ten, "Content-Range: bytes 100-109/*\r\n"), "range answer without a valid Content-Range"},
      {answer(206, ten), "range answer without a valid Content-Range (\"\")"},
      {answer(206, "01234", "Content-Range: bytes 100-109/1000\r\n"), "short range answer: 5 of 10 bytes"},
      {answer(206, ten + "x", "Content-Range: bytes 100-109/1000\r\n"), "range answer longer than 10 bytes"},
      {answer(403, s3_error("AccessDenied")), "HTTP 403 (AccessDenied)"},
  };
  for (const Case& c : cases) {
    CannedServer server({c.answer});
    auto client = client_for(server);
    auto r = client->get_range("img/payloads.bin", 100, 10, 1000);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, ten);
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().text.find(c.error), 0u) << r.error().text;
    }
    std::vector<std::string> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The Range header is sent whether or not the answer is later refused.
    EXPECT_NE(reqs[0].find("\r\nRange: bytes=100-109\r\n"), std::string::npos) << reqs[0];
  }
  // Ranges outside the object are refused without a request.
  CannedServer idle({});
  auto client = client_for(idle);
  // 995 + 10 = 1005 passes the 1000-byte size, so the client refuses before sending; a zero length
  // is refused likewise.
  EXPECT_EQ(client->get_range("k", 995, 10, 1000).error().text, "range 995+10 past the size 1000");
  EXPECT_EQ(client->get_range("k", 0, 0, 1000).error().text, "empty range asked");
  EXPECT_EQ(client->requests(), 0u);
}

// Path style, with the bucket first and then the key. Each key segment is percent-encoded while
// its slashes stay.
TEST(S3ClientWire, RequestsAreSignedGets) {
  CannedServer server({answer(200, "x")});
  auto client = client_for(server);
  ASSERT_TRUE(client->get("a b/=\xc3\xa9/x.bin", 10).ok());
  std::vector<std::string> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& r = reqs[0];
  EXPECT_EQ(r.rfind("GET /bucket/a%20b/%3D%C3%A9/x.bin HTTP/1.1\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("\r\nx-amz-content-sha256: "
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n"),
            std::string::npos);
  // The credential scope holds the access key, then the date, region and service, ending in
  // aws4_request.
  EXPECT_NE(r.find("\r\nAuthorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"), std::string::npos) << r;
  EXPECT_NE(r.find("/us-east-1/s3/aws4_request"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nX-Amz-Date: "), std::string::npos) << r;
  EXPECT_EQ(r.find(kSecret), std::string::npos);
  EXPECT_EQ(r.find("Accept-Encoding"), std::string::npos);
}

TEST(S3ClientWire, ClosedPortFailsWithAConnectionError) {
  int port;
  {
    CannedServer gone({});  // bound, then closed: nothing listens there any more
    port = std::stoi(gone.endpoint().substr(17));
  }
  auto c = S3Client::create(config("bucket", "http://127.0.0.1:" + std::to_string(port), true));
  ASSERT_TRUE(c.ok());
  S3Client::Outcome out;
  auto r = (*c)->get("manifest.json", 100, &out);
  ASSERT_FALSE(r.ok());
  // "onnect" matches the error whether it is worded with "connect" or "Connect".
  EXPECT_NE(r.error().text.find("onnect"), std::string::npos) << r.error().text;
  // A connection failure must not be reported as a missing object.
  EXPECT_FALSE(out.not_found);
  EXPECT_EQ(r.error().text.find(kSecret), std::string::npos);
}

TEST(S3ClientWire, HttpsIsRequiredUnlessAllowed) {
  // An https endpoint served in plain text fails the handshake; the client
  // does not fall back to HTTP.
  CannedServer server({answer(200, "x")});
  std::string ep = server.endpoint();
  // Replacing "http" with "https" keeps host and port, and allow_http stays true, so only the
  // scheme differs from a working setup.
  ep.replace(0, 4, "https");
  auto c = S3Client::create(config("bucket", ep, true));
  ASSERT_TRUE(c.ok());
  auto r = (*c)->get("k", 10);
  ASSERT_FALSE(r.ok());
  // No "HTTP" anywhere in the error rules out a status line read from a plain-text retry.
  EXPECT_EQ(r.error().text.find("HTTP"), std::string::npos) << r.error().text;
}

// ------------------------------------------------------------------ checked fetches

std::string manifest_answer(const Manifest& m) { return answer(200, write_manifest(m)); }

TEST(RemoteSyncWire, FetchesAreCheckedAgainstTheManifest) {
  const std::string nodes = "0123456789abcdef";
  Manifest m;
  // idx.bin is given CRC 0, but none of its cases ever delivers a full body, so its CRC is never
  // reached.
  m.segments = {{"nodes.bin", nodes.size(), crc32(nodes)}, {"idx.bin", 4, 0}, {"big.bin", 4, crc32("abcd")}};
  struct Case {
    const char* name;
    std::string answer;
    const char* error;  // nullptr: accepted
  };
  // The size is checked before the CRC: 12 bytes against 16 gives the size error, and 16 wrong
  // bytes give the CRC error. The manifest size also caps the fetch, as big.bin's 5 bytes against
  // 4 show. A body cut short is reported under "reading", not "fetching".
  const Case cases[] = {
      {"nodes.bin", answer(200, nodes), nullptr},
      {"nodes.bin", answer(200, nodes.substr(0, 12)), "fetching nodes.bin: size 12 differs from manifest size 16"},
      {"nodes.bin", answer(200, "0123456789abcdeF"), "fetching nodes.bin: CRC-32 mismatch"},
      {"big.bin", answer(200, "abcde"), "fetching big.bin: larger than manifest size 4"},
      {"idx.bin", answer(404, s3_error("NoSuchKey")), "fetching idx.bin: HTTP 404 (NoSuchKey)"},
      {"idx.bin", answer(200, "ab", "", 4), "reading idx.bin: "},
  };
  for (const Case& c : cases) {
    // The manifest answer comes first and the object answer second, matching the order of
    // get_manifest and then fetch_file.
    CannedServer server({manifest_answer(m), c.answer});
    auto rs = RemoteSync::from_store(client_for(server), "img");
    ASSERT_TRUE(rs.ok());
    auto got = rs->get_manifest();
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_TRUE(got->has_value());
    auto r = rs->fetch_file(c.name);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      // Only nodes.bin is accepted in these cases, so its text is the expected body.
      EXPECT_EQ(*r, nodes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text.find(c.error), 0u) << r.error().text;
    }
    std::vector<std::string> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].rfind("GET /bucket/img/manifest.json ", 0), 0u);
    // The key is the prefix "img", one slash and the segment name.
    EXPECT_EQ(reqs[1].rfind(std::string("GET /bucket/img/") + c.name + " ", 0), 0u);
  }
}

TEST(RemoteSyncWire, ManifestAnswers) {
  struct Case {
    std::string answer;
    const char* error;  // nullptr: read; "" : no manifest
  };
  Manifest m;
  m.generation = 5;
  // A 404 with NoSuchKey means no manifest: a success holding no value. Other 404s and 403s are
  // errors. The stage prefix tells where it failed: "checking" for the request, "reading" for a
  // cut body, "parsing" for bad JSON. An announced length over kMaxManifestBytes is refused though
  // the body is empty.
  const Case cases[] = {
      {manifest_answer(m), nullptr},
      {answer(404, s3_error("NoSuchKey")), ""},
      {answer(404, s3_error("NoSuchBucket")), "checking manifest: HTTP 404 (NoSuchBucket)"},
      {answer(403, s3_error("SignatureDoesNotMatch")), "checking manifest: HTTP 403 (SignatureDoesNotMatch)"},
      {answer(200, "[1,2]"), "parsing manifest: invalid type: sequence, expected struct Manifest"},
      {answer(200, "{", "", 10), "reading manifest: "},
      {answer(200, "", "", kMaxManifestBytes + 1), "checking manifest: larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    CannedServer server({c.answer});
    // An empty prefix puts manifest.json at the bucket root, as the request check confirms.
    auto rs = RemoteSync::from_store(client_for(server), "");
    auto got = rs->get_manifest();
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->generation, 5u);
      // A read manifest is kept by the RemoteSync and is reachable through manifest(); no manifest
      // leaves nullptr.
      ASSERT_NE(rs->manifest(), nullptr);
    } else if (!*c.error) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_FALSE(got->has_value());
      EXPECT_EQ(rs->manifest(), nullptr);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text.find(c.error), 0u) << got.error().text;
    }
    EXPECT_EQ(server.requests().at(0).rfind("GET /bucket/manifest.json ", 0), 0u);
  }
}

// ------------------------------------------------------------------ deadlines

TEST(S3Deadlines, GrowWithTheLargestAnswer) {
  using std::chrono::milliseconds;
  struct Case {
    S3Deadlines d;
    uint64_t max_bytes;
    int64_t want_ms;
  };
  const S3Deadlines remote;  // the remote mode's: 60 s, plus 1 s per MiB
  const uint64_t mib = uint64_t(1) << 20;
  // The deadline is request time plus per-MiB time for the size in MiB, rounded up to a whole
  // millisecond. Example: 65536 bytes is 1/16 MiB, which is 62.5 ms, so 60,063 in all. For
  // UINT64_MAX bytes the MiB count rounds up. The last case expects INT64_MAX rather than a
  // wrapped value.
  const Case cases[] = {
      {remote, 0, 60'000},
      {remote, 1, 60'001},  // a part of a millisecond counts as one
      {remote, 65536, 60'063},
      {remote, mib, 61'000},
      {remote, 16 * mib, 76'000},
      {remote, uint64_t(3) << 30, 60'000 + 3072'000},
      {remote, UINT64_MAX, 60'000 + int64_t((UINT64_MAX >> 20) + 1) * 1000},
      {{milliseconds(1), milliseconds(0), milliseconds(0)}, 0, 1},  // never "no limit"
      {{milliseconds(1), milliseconds(5), milliseconds(INT64_MAX)}, UINT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_deadline(c.d, c.max_bytes).count(), c.want_ms) << c.max_bytes;
  }
  // The connect limit of the default deadlines is separate from the request deadline computed
  // above.
  EXPECT_EQ(remote.connect.count(), 10'000);
}

// A client of `s` whose requests must finish within `request` (connect
// included), whatever their size.
std::shared_ptr<S3Client> hurried_client_for(const CannedServer& s, std::chrono::milliseconds request) {
  S3Config cfg = config("bucket", s.endpoint(), true);
  cfg.deadlines.request = request;
  // A zero per-MiB time makes the deadline equal `request` whatever max_bytes is.
  cfg.deadlines.per_mib = std::chrono::milliseconds(0);
  auto c = S3Client::create(cfg);
  if (!c) std::abort();
  return *c;
}

constexpr std::chrono::milliseconds kByteGap(20);   // 50 bytes a second
constexpr std::chrono::milliseconds kHurry(300);    // well before a slow answer ends

TEST(S3ClientWire, SlowAnswersEndAtTheDeadline) {
  // Each answer would take 8 s at 50 bytes a second: the request ends at
  // its deadline instead, as an error.
  const std::string body(400, 'x');
  const std::string whole = answer(200, body);
  const std::string ranged = answer(206, body, "Content-Range: bytes 0-399/1000\r\n");
  struct Case {
    std::string answer;
    size_t fast_bytes;  // sent at once: the headers, or nothing
    bool range;
    bool in_body;       // the answer was accepted before the time ran out
  };
  // Only a whole-object answer whose headers came at once is in_body when time runs out. get_range
  // is never given `out`, so its in_body keeps the constructed value, which the range cases expect
  // false.
  const Case cases[] = {
      {whole, whole.size() - body.size(), false, true},
      {whole, 0, false, false},  // even the status line comes slowly
      {ranged, ranged.size() - body.size(), true, false},
      {ranged, 0, true, false},
  };
  for (const Case& c : cases) {
    CannedServer server({c.answer}, kByteGap, c.fast_bytes);
    auto client = hurried_client_for(server, kHurry);
    S3Client::Outcome out;
    auto r = c.range ? client->get_range("img/payloads.bin", 0, 400, 1000)
                     : client->get("img/x.bin", 400, &out);
    ASSERT_FALSE(r.ok()) << "a slow answer was waited for to its end";
    EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
    EXPECT_EQ(out.in_body, c.in_body) << r.error().text;
    // A timeout is not retried: one request only.
    EXPECT_EQ(client->requests(), 1u);
  }
}

TEST(RemoteSyncWire, SlowObjectsFailNamingTheObject) {
  const std::string nodes(400, 'n');
  Manifest m;
  m.segments = {{"nodes.bin", nodes.size(), crc32(nodes)}};
  const std::string slow_nodes = answer(200, nodes);
  {
    // The manifest comes at once; the object it lists, slowly.
    const std::string listed = manifest_answer(m);
    // fast_bytes is compared with each answer's own offset, and it exceeds the manifest answer's
    // size, so that answer goes out whole at once.
    CannedServer server({listed, slow_nodes}, kByteGap, listed.size() + slow_nodes.size() - nodes.size());
    auto rs = RemoteSync::from_store(hurried_client_for(server, kHurry), "img");
    ASSERT_TRUE(rs->get_manifest().ok());
    auto r = rs->fetch_file("nodes.bin");
    ASSERT_FALSE(r.ok());
    // A timeout while reading a listed object names the object under "reading", while a slow
    // manifest fails under "checking".
    EXPECT_EQ(r.error().text.rfind("reading nodes.bin: ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  }
  {
    // fast_bytes defaults to 0, so even the manifest's status line comes one byte at a time.
    CannedServer server({manifest_answer(m)}, kByteGap);
    auto rs = RemoteSync::from_store(hurried_client_for(server, kHurry), "img");
    auto got = rs->get_manifest();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text.rfind("checking manifest: ", 0), 0u) << got.error().text;
    EXPECT_NE(got.error().text.find("timed out"), std::string::npos) << got.error().text;
  }
}

TEST(RemotePayloadsWire, SlowBlockFailsTheReadNamingTheObject) {
  const uint64_t size = 1000;
  const std::string block(size, 'p');
  const std::string slow = answer(206, block, "Content-Range: bytes 0-999/1000\r\n");
  // Two identical slow answers, one for each read attempt below.
  CannedServer server({slow, slow}, kByteGap, slow.size() - block.size());
  auto client = hurried_client_for(server, kHurry);
  // Captures the client and the object size; the cache calls it with the offsets and lengths it
  // chooses.
  RangeFetcher fetch = [client, size](uint64_t offset, uint64_t len) {
    return client->get_range("img/payloads.bin", offset, len, size);
  };
  auto cache = BlockCache::create(fetch, size, 0, std::nullopt, "0123456789abcdef");
  ASSERT_TRUE(cache.ok()) << cache.error().text;
  RemotePayloads payloads(std::move(*cache));
  for (int attempt = 0; attempt < 2; ++attempt) {  // a later read tries the block again
    try {
      (void)payloads.read(10, 20);
      ADD_FAILURE() << "a slow block was waited for to its end";
    } catch (const StorageFailure& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("tolvane: remote read failed \xE2\x80\x94 fetching payloads.bin: ", 0), 0u)
          << text;
      EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    }
  }
  // Exactly two requests: one per read, with no retry inside a single read.
  EXPECT_EQ(client->requests(), 2u);
}

}  // namespace
