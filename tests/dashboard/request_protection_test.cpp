/*
 * Checks which requests the dashboard answers and how its responses are written. The rules for
 * Host, Origin, token and gzip are called directly with tables of headers, and a running
 * HttpServer with a small router is driven by raw request text, so that status, reason and headers
 * are seen as sent. There a request meets the installed protection before the router, and a form
 * post then passes check_form_post before its fields are used. One fixed token is shared by that
 * server and the tests' requests. Further tests put project and job rows into a fresh database and
 * ask for their media files.
 */
#include "corvane/dashboard/request_protection.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "corvane/platform/unicode.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace corvane::dashboard {
namespace {

using platform::HttpServer;
using platform::HttpServerRequest;
using platform::HttpServerResponse;

// As long as the tokens that the storage test below expects to be generated, 43 characters, but
// constant so that request bodies can be written out by hand.
const std::string TOKEN(43, 'T');

// The status stays 0 when no complete response head arrived, so a dropped connection fails the
// status check instead of throwing in the parser.
struct Answer {
  int status = 0;
  std::string reason;
  platform::HttpHeaders headers;
  std::string body;
};

// Splits the raw reply at the first blank line. The body is whatever follows, with no decoding, so
// compressed bodies reach the tests still compressed.
Answer send_request(std::uint16_t port, const std::string& request) {
  const std::string raw = test::raw_exchange(port, request);
  Answer answer;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  const std::string head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the prefix with its space takes 9 characters, the code is at 9 to 11 and
  // the reason starts at 13; a reply without a reason phrase ends before that.
  answer.status = std::stoi(status_line.substr(9, 3));
  answer.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  // line_end marks the end of the line before, so each turn starts 2 characters on, past its CRLF.
  // The blank line was cut off with the body, so the last header has no CRLF: find returns npos,
  // the rest is taken and the loop ends.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                              : line_end - start);
    const std::size_t colon = line.find(':');
    answer.headers.add(line.substr(0, colon), std::string(platform::strip(line.substr(colon + 1))));
  }
  return answer;
}

std::string gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is zlib's largest window, and adding 16 makes it accept only the gzip wrapper; plain zlib
  // data would be an error.
  inflateInit2(&stream, 15 + 16);
  // All output must fit at once because inflate is called a single time. 1 << 20 is 1,048,576
  // bytes, while the largest text unpacked here is 5000; a test with a bigger body needs a bigger
  // buffer.
  std::string out(1 << 20, '\0');
  // zlib declares its input pointer without const although it only reads from it, hence the cast.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  inflate(&stream, Z_FINISH);
  // Cuts the zero-filled buffer to the bytes actually produced; otherwise comparisons with the
  // source text would fail on length.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// The dashboard frame around a trivial router: "/page" is HTML of the size given
// by the query, "/media" the test's file, POST "/form" echoes its fields.
class DashboardFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each byte is the digit of its own offset, so a range such as 5-9 must return "56789" and
    // wrong bounds can be read from the body.
    media_path_ = dir_.path() / "clip.mp4";
    std::ofstream(media_path_, std::ios::binary) << "0123456789";
    // The handler asks server_ for the port on each request rather than using port_, which is
    // filled in only after start().
    server_ = std::make_unique<HttpServer>(dashboard_server_options(), [this](const HttpServerRequest& r) {
      if (r.method == "POST") {
        // A refusal is a complete response, so returning it at once keeps the fields of a refused
        // form from being echoed.
        auto check = check_form_post(r, server_->port(), TOKEN);
        if (check.refusal) return *check.refusal;
        std::string text;
        for (const auto& [name, values] : check.params) {
          // One line per value, so a repeated name shows up as several lines and a field dropped
          // by the parser as none.
          for (const auto& value : values) text += name + "=" + value + "\n";
        }
        return text_response(r, text, "text/plain; charset=utf-8");
      }
      if (r.path == "/media") return media_file_response(r, media_path_);
      if (r.path == "/page") {
        // The whole query is the size: "/page?1024" yields 1024 characters. It has to be numeric,
        // as std::stoul throws otherwise.
        return html_response(r, std::string(std::stoul(r.query), 'x'), TOKEN);
      }
      return HttpServerResponse::error(404);
    });
    // Installed before the server starts, so no request can be answered without it.
    install_request_protection(*server_);
    server_->start();
    port_ = server_->port();
    // Used only for the Host header; tests overwrite it to claim another host while still
    // connecting through port_.
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  // The handler uses members of this fixture, so the server has to stop before they are destroyed.
  void TearDown() override { server_->stop(); }

  // Extra headers must be whole lines, each with its own CRLF, because the CRLF that closes the
  // head follows them directly.
  Answer get(const std::string& target, const std::string& extra_headers = "") {
    return send_request(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" +
                               extra_headers + "\r\n");
  }
  Answer post(const std::string& body, const std::string& extra_headers = "") {
    std::string request = "POST /form HTTP/1.1\r\nHost: " + host_ + "\r\n";
    request += "Content-Type: application/x-www-form-urlencoded\r\n";
    // Counted in bytes from the body itself, so a test of wrong lengths has to build its request
    // by hand, as FormBodyLimits does.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += extra_headers + "\r\n" + body;
    return send_request(port_, request);
  }

  test::TempDir dir_;
  std::filesystem::path media_path_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST(RequestProtectionTest, TrustsOnlyLoopbackHostsOnTheServerPort) {
  const struct {
    const char* host;
    bool trusted;
  } cases[] = {
      {"127.0.0.1:8765", true},   {"localhost:8765", true},  {"LOCALHOST:8765", true},
      {"[::1]:8765", true},       {" 127.0.0.1:8765 ", true}, {"127.0.0.1", false},
      {"127.0.0.1:80", false},    {"192.0.2.1:8765", false}, {"user@127.0.0.1:8765", false},
      {"user:pw@localhost:8765", false}, {"127.0.0.1:8765/x", false}, {"127.0.0.1:8765?q", false},
      {"127.0.0.1:abc", false},   {"127.0.0.1:", false},     {"::1:8765", false},
      {"[::1]", false},           {"", false},               {"evil.example:8765", false},
      {"127.0.0.2:8765", false},  {"localhost.:8765", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_local_host({{"Host", c.host}}, 8765), c.trusted) << c.host;
  }
  // No Host header at all is refused, the same as an empty one.
  EXPECT_FALSE(is_trusted_local_host({}, 8765));
}

TEST(RequestProtectionTest, PostNeedsTheTokenAndALocalOrigin) {
  // With the right token, an absent, empty or "null" Origin passes, but a real one must be http on
  // a loopback name and this port with nothing after it, not even a slash. A wrong token fails
  // whether it is longer by one character, of equal length or empty.
  const struct {
    std::optional<std::string> token;
    std::optional<std::string> origin;
    bool trusted;
  } cases[] = {
      {TOKEN, std::nullopt, true},
      {TOKEN, "", true},
      {TOKEN, " NULL ", true},
      {TOKEN, "http://localhost:8765", true},
      {TOKEN, "http://[::1]:8765", true},
      {TOKEN, "http://127.0.0.1:8766", false},
      {TOKEN, "http://127.0.0.1:8765/path", false},
      {TOKEN, "http://127.0.0.1:8765/", false},
      {TOKEN, "http://127.0.0.1", false},
      {TOKEN, "https://127.0.0.1:8765", false},
      {TOKEN, "http://user@127.0.0.1:8765", false},
      {TOKEN, "http://evil.example:8765", false},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "http://127.0.0.1:8765", false},
      {TOKEN + "x", std::nullopt, false},
      {std::string(43, 'U'), "null", false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Held constant so that only the token and the Origin decide the outcome of a row.
    platform::HttpHeaders headers{{"Sec-Fetch-Site", "same-origin"}};
    if (c.origin) headers.add("Origin", *c.origin);
    EXPECT_EQ(is_trusted_local_post(headers, 8765, c.token, TOKEN), c.trusted)
        << c.token.value_or("<none>") << " " << c.origin.value_or("<none>");
  }
  // Without a token of its own the server uses the process token.
  EXPECT_TRUE(is_trusted_local_post({}, 8765, process_local_post_token()));
  EXPECT_FALSE(is_trusted_local_post({}, 8765, TOKEN));
}

// The rule every writing request passes (form posts after their token, and the
// GET routes that write): the browser's own mark, then Origin and Referer.
TEST(RequestProtectionTest, WritesComeOnlyFromTheDashboardsOwnOriginOrTheUser) {
  // An absent header refuses nothing, but each one present must pass: in the last row the "null"
  // Origin is fine and the Referer's port 9000 still refuses. An empty Sec-Fetch-Site is refused,
  // unlike an empty Referer. A Referer may carry a path and query, which an Origin may not.
  const struct {
    platform::HttpHeaders headers;
    bool allowed;
  } cases[] = {
      {{}, true},  // a typed address in an old browser, or a program
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", " None "}}, true},  // a typed address or a bookmark
      {{{"Sec-Fetch-Site", "same-site"}}, false},  // another port on 127.0.0.1
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", "CROSS-SITE"}}, false},
      {{{"Sec-Fetch-Site", ""}}, false},
      {{{"Sec-Fetch-Site", "same-origin, cross-site"}}, false},
      {{{"Origin", "null"}}, true},
      {{{"Origin", "http://localhost:8765"}}, true},
      {{{"Origin", "http://127.0.0.1:8766"}}, false},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:9000"}}, false},
      {{{"Referer", "http://127.0.0.1:8765/shorts/setup?x=1"}}, true},
      {{{"Referer", "http://[::1]:8765"}}, true},
      {{{"Referer", ""}}, true},
      {{{"Referer", "http://127.0.0.1:8766/page"}}, false},
      {{{"Referer", "http://127.0.0.1/page"}}, false},
      {{{"Referer", "https://127.0.0.1:8765/"}}, false},
      {{{"Referer", "http://evil.example/?u=http://127.0.0.1:8765/"}}, false},
      {{{"Referer", "http://user@127.0.0.1:8765/"}}, false},
      {{{"Referer", "/relative"}}, false},
      {{{"Origin", "null"}, {"Referer", "http://127.0.0.1:9000/"}}, false},
  };
  for (const auto& c : cases) {
    // Spells out the headers as one label, since a row has no name to show when it fails.
    std::string described;
    for (const auto& field : c.headers) described += field.name + "=" + field.value + "; ";
    EXPECT_EQ(is_same_origin_request(c.headers, 8765), c.allowed) << described;
    // A form post needs its token as well as the same origin.
    EXPECT_EQ(is_trusted_local_post(c.headers, 8765, TOKEN, TOKEN), c.allowed) << described;
    EXPECT_FALSE(is_trusted_local_post(c.headers, 8765, std::nullopt, TOKEN)) << described;
  }
}

TEST(RequestProtectionTest, TokenIsStoredAndKeptAcrossRestarts) {
  test::FreshStore store;
  const std::string first = get_or_create_local_post_token(store.db());
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(first.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // A second connection sees the same token, which proves that it was committed and not just held
  // by the first connection.
  auto other = store.connect();
  EXPECT_EQ(get_or_create_local_post_token(other), first);
  EXPECT_NE(new_local_post_token(), first);

  // A value too short (after trimming) or too long is replaced.
  for (const std::string& bad : {std::string(31, 'a'), "  " + std::string(31, 'a') + "  ",
                                 std::string(257, 'a')}) {
    // The shortest length kept is 32 after trimming. The padded value has 31 + 4 = 35 characters
    // and would pass if it were measured before trimming.
    store::set_setting(store.db(), LOCAL_POST_TOKEN_SETTING, bad);
    const std::string replaced = get_or_create_local_post_token(store.db());
    EXPECT_EQ(replaced.size(), 43u);
    // Read through the other connection to show that the replacement was stored too, not merely
    // returned.
    EXPECT_EQ(store::get_setting(other, LOCAL_POST_TOKEN_SETTING), replaced);
  }
  // Exactly 32 characters inside the spaces: the value is kept, and it comes back trimmed.
  store::set_setting(store.db(), LOCAL_POST_TOKEN_SETTING, " " + std::string(32, 'k') + " ");
  EXPECT_EQ(get_or_create_local_post_token(store.db()), std::string(32, 'k'));
}

TEST(RequestProtectionTest, TokenFieldGoesIntoEveryQuotedPostForm) {
  // Only a quoted post method is recognised, in either case and with spaces around the equals
  // sign. A form written with a bare method=post gets no field, and its submission would then be
  // refused, so page templates must quote the attribute.
  const std::string html =
      "<form method=\"POST\" action=\"/a\"><FORM class=x Method = 'post'>"
      "<form method=post><form method=\"get\"><form action=\"/b\">";
  // A token made of markup characters shows that the value is escaped for use inside an attribute.
  const std::string out = inject_local_post_tokens(html, "a\"<b>'&");
  const std::string field =
      "\n<input type=\"hidden\" name=\"_local_post_token\" value=\"a&quot;&lt;b&gt;&#x27;&amp;\">";
  EXPECT_EQ(out, "<form method=\"POST\" action=\"/a\">" + field + "<FORM class=x Method = 'post'>" +
                     field + "<form method=post><form method=\"get\"><form action=\"/b\">");
}

TEST(RequestProtectionTest, GzipNegotiation) {
  // An entry naming gzip outranks the wildcard in either order: "gzip;q=0, *" is a refusal and
  // "*;q=0, gzip" an acceptance. A weight that is out of range, unreadable or given twice counts
  // as refusal, so a doubtful header leads to an uncompressed body.
  const struct {
    std::optional<std::string> header;
    bool accepted;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"gzip", true},
      {"GZIP, deflate", true},
      {"gzip;q=0, *", false},
      {"*;q=0.5", true},
      {"x-gzip", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip; Q = 0.001", true},
      {"gzip;q=2", false},
      {"gzip;q=abc", false},
      {"gzip;q=0.5;q=0", false},
      {"*;q=0, gzip", true},
      {"gzip;q=0.3, gzip;q=0", false},
      {"*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts_gzip_encoding(c.header), c.accepted) << c.header.value_or("<none>");
  }
  const std::string body(5000, 'z');
  // A gzip header has a field for the modification time, so equal input gives equal bytes only
  // while that field is constant.
  EXPECT_EQ(gzip_compress(body), gzip_compress(body));
  EXPECT_EQ(gunzip(gzip_compress(body)), body);
}

TEST_F(DashboardFrame, UntrustedHostGets421WithSecurityHeaders) {
  host_ = "192.0.2.1:" + std::to_string(port_);
  Answer answer = get("/page?10");
  EXPECT_EQ(answer.status, 421);
  EXPECT_EQ(answer.reason, "Untrusted Host header");
  // The router never answers 421, so the refusal and its security headers come from outside the
  // handler.
  EXPECT_EQ(answer.headers.get("X-Frame-Options"), "DENY");
  // 19 is the length of the expected directive with its semicolon; the rest of the policy is left
  // open.
  EXPECT_EQ(answer.headers.get("Content-Security-Policy")->substr(0, 19), "default-src 'self';");

  host_ = "localhost:" + std::to_string(port_);
  answer = get("/page?10");
  EXPECT_EQ(answer.status, 200);
  // Server has to be the very first field. Only its first 20 characters are compared, which leaves
  // room for text after the version.
  EXPECT_EQ(answer.headers.fields().front().name, "Server");
  EXPECT_EQ(answer.headers.fields().front().value.substr(0, 20), "CorvaneDashboard/0.1");
  for (const char* name : {"X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy",
                           "Cross-Origin-Resource-Policy", "Content-Security-Policy"}) {
    EXPECT_TRUE(answer.headers.contains(name)) << name;
  }
  EXPECT_EQ(answer.headers.get("Cache-Control"), "no-store");
}

TEST_F(DashboardFrame, FormPostsAreCheckedAfterTheBodyIsRead) {
  const std::string origin = "Origin: http://localhost:" + std::to_string(port_) + "\r\n";
  // Covers form decoding: "+" turns into a space, the three percent bytes are read as UTF-8 あ,
  // both values of "name" survive in order, and "empty=" vanishes because blank values are
  // dropped.
  Answer answer = post("_local_post_token=" + TOKEN + "&name=a+b%E3%81%82&name=c&empty=");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "_local_post_token=" + TOKEN + "\nname=a bあ\nname=c\n");
  EXPECT_EQ(post("_local_post_token=" + TOKEN, origin).status, 200);
  // What the browser sends from the dashboard's own page under its no-referrer policy.
  EXPECT_EQ(post("_local_post_token=" + TOKEN, "Sec-Fetch-Site: same-origin\r\nOrigin: null\r\n").status, 200);

  // Rows with the right token fail on their origin headers, and the others lack a valid token
  // however good those headers are, so neither check can stand in for the other.
  const struct {
    std::string body;
    std::string headers;
  } refused[] = {
      {"_local_post_token=" + TOKEN, "Origin: http://localhost:" + std::to_string(port_ + 1) + "\r\n"},
      {"_local_post_token=" + TOKEN, "Origin: http://localhost:" + std::to_string(port_) + "/x\r\n"},
      {"name=a", ""},
      {"name=a", origin + "Sec-Fetch-Site: same-origin\r\n"},
      {"_local_post_token=" + TOKEN, "Sec-Fetch-Site: same-site\r\nOrigin: null\r\n"},
      {"_local_post_token=" + TOKEN, "Referer: http://127.0.0.1:" + std::to_string(port_ + 1) + "/\r\n"},
      {"_local_post_token=wrong", ""},
      {"_local_post_token=", ""},
  };
  for (const auto& c : refused) {
    answer = post(c.body, c.headers);
    EXPECT_EQ(answer.status, 403) << c.body << " " << c.headers;
    // The reason is the same for every row, so the reply does not tell which of the checks failed.
    EXPECT_EQ(answer.reason, "Cross-site POST is not allowed");
  }
}

TEST_F(DashboardFrame, FormBodyLimits) {
  // The body holds no token, yet the answer is 413 and not 403: size is judged before the token is
  // looked for.
  Answer answer = post(std::string(MAX_FORM_BODY_BYTES + 1, 'a'));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.reason, "Request body is too large.");

  std::string fields = "_local_post_token=" + TOKEN;
  // The token and 199 fields make 200, the most that is accepted; the next one makes 201. The
  // repeats share one name, so fields are counted, not distinct names.
  for (int i = 0; i < 199; ++i) fields += "&f=1";
  EXPECT_EQ(post(fields).status, 200);
  answer = post(fields + "&f=1");
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.reason, "Request contains too many form fields.");

  // A request built in memory reaches the errors of read_post_params itself, which over the socket
  // are hidden behind earlier checks of the length.
  HttpServerRequest request;
  request.headers.add("Content-Length", "abc");
  EXPECT_THROW(read_post_params(request), ValueError);
  // Called again only to read the message. EXPECT_THROW above already fails if nothing is thrown,
  // which is why this block needs no ADD_FAILURE, unlike the next one.
  try {
    read_post_params(request);
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid request size.");
  }
  // A negative length is a readable number, so it is reported as too large rather than as invalid.
  request.headers.set("Content-Length", "-1");
  try {
    read_post_params(request);
    ADD_FAILURE() << "negative length accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Request body is too large.");
  }
  request.headers.set("Content-Length", "");
  EXPECT_TRUE(read_post_params(request).empty());

  // Over the socket: a length that cannot be read is a malformed request (400,
  // whatever the Host); then the Host rule, then the size rules.
  const struct {
    // A null host stands for the server's own. The long row of digits overflows a 64-bit integer
    // but is still a number, so it must end as 413 and not 400. "-5" gives 400 here although
    // read_post_params calls it too large, because the server rejects it first.
    const char* length;
    const char* host;
    int status;
    const char* reason;
  } lengths[] = {
      {"abc", nullptr, 400, "Invalid Content-Length"},
      {"-5", nullptr, 400, "Invalid Content-Length"},
      {"abc", "example.com", 400, "Invalid Content-Length"},
      {"99999999999999999999999", nullptr, 413, "Request body is too large."},
      {"2097153", "example.com", 421, "Untrusted Host header"},
      {"", nullptr, 403, "Cross-site POST is not allowed"},  // empty reads as 0: no token in it
  };
  for (const auto& c : lengths) {
    const std::string raw = "POST /form HTTP/1.1\r\nHost: " + (c.host ? std::string(c.host) : host_) +
                            "\r\nContent-Length: " + c.length + "\r\n\r\n";
    const Answer answer = send_request(port_, raw);
    EXPECT_EQ(answer.status, c.status) << c.length;
    EXPECT_EQ(answer.reason, c.reason) << c.length;
  }
}

TEST_F(DashboardFrame, TextBodiesAreCompressedFromTheThreshold) {
  // One byte below the threshold of 1024: the body stays plain whatever the client accepts, so
  // there is no Vary either.
  Answer answer = get("/page?1023", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(answer.body.size(), 1023u);
  EXPECT_FALSE(answer.headers.contains("Vary"));
  EXPECT_FALSE(answer.headers.contains("Content-Encoding"));

  answer = get("/page?1024", "Accept-Encoding: gzip;q=0, *\r\n");
  EXPECT_EQ(answer.body, std::string(1024, 'x'));
  // From the threshold on, Vary is sent even when this client declined gzip, because a cache must
  // know that another client could get different bytes.
  EXPECT_EQ(answer.headers.get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(answer.headers.contains("Content-Encoding"));

  answer = get("/page?1024", "Accept-Encoding: *;q=0.5\r\n");
  EXPECT_EQ(answer.headers.get("Content-Encoding"), "gzip");
  // The length must be that of the compressed bytes; the size of the original text would leave the
  // client waiting for more.
  EXPECT_EQ(answer.headers.get("Content-Length"), std::to_string(answer.body.size()));
  EXPECT_EQ(gunzip(answer.body), std::string(1024, 'x'));

  EXPECT_FALSE(get("/page?2000", "Accept-Encoding: x-gzip\r\n").headers.contains("Content-Encoding"));
}

TEST_F(DashboardFrame, MediaByteRanges) {
  // A null content_range means the header must be absent, a null body that it is not compared. An
  // end past the file is cut to 9, and a suffix longer than the file gives all of it, still as
  // 206. "10-" starts one past the last byte and "-0" asks for nothing, so both get 416. Several
  // ranges or another unit are refused without a Content-Range.
  const struct {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  } cases[] = {
      {nullptr, 200, nullptr, "0123456789"},
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {" bytes=2-2 ", 206, "bytes 2-2/10", "2"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=5-3", 416, "bytes */10", ""},
      {"bytes=99999999999999999999999-", 416, "bytes */10", ""},
      {"bytes=0-1,4-5", 416, nullptr, nullptr},
      {"items=0-1", 416, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string extra = c.range ? std::string("Range: ") + c.range + "\r\n" : "";
    // Each request offers gzip, and the check below expects no Content-Encoding: offsets count
    // bytes of the stored file, which compression would shift.
    const Answer answer = get("/media", extra + "Accept-Encoding: gzip\r\n");
    const std::string label = c.range ? c.range : "<none>";
    EXPECT_EQ(answer.status, c.status) << label;
    EXPECT_EQ(answer.headers.get("Content-Range"),
              c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt)
        << label;
    if (c.body) {
      EXPECT_EQ(answer.body, c.body) << label;
      EXPECT_EQ(answer.headers.get("Content-Length"), std::to_string(answer.body.size())) << label;
    }
    if (c.status != 416) {
      EXPECT_EQ(answer.headers.get("Content-Type"), "video/mp4") << label;
      EXPECT_EQ(answer.headers.get("Accept-Ranges"), "bytes") << label;
      EXPECT_FALSE(answer.headers.contains("Content-Encoding")) << label;
    }
  }
}

TEST(RequestProtectionTest, WritersAndRedirectAddresses) {
  HttpServerRequest request;
  nlohmann::ordered_json record;
  record["z"] = "配信";
  record["a"] = {1, 2};
  const HttpServerResponse json = json_response(request, record);
  EXPECT_EQ(json.body, "{\"z\":\"配信\",\"a\":[1,2]}");
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json; charset=utf-8");

  const HttpServerResponse moved = redirect_response("/?ok=1");
  // 303 makes the browser fetch the target with GET after a post, so reloading that page does not
  // send the form again.
  EXPECT_EQ(moved.status, 303);
  EXPECT_EQ(moved.headers.get("Location"), "/?ok=1");
  EXPECT_TRUE(moved.body.empty());

  // OAuth providers compare this address with the registered one, so host, port and path are fixed
  // to the character.
  EXPECT_EQ(youtube_redirect_uri(8765), "http://127.0.0.1:8765/oauth/youtube/callback");
  EXPECT_EQ(tiktok_redirect_uri(8765), "http://127.0.0.1:8765/oauth/tiktok/callback");
}

}  // namespace
}  // namespace corvane::dashboard

namespace corvane::dashboard {
namespace {

// A project and a TikTok job with the given output and review request; the
// output folder is out/shorts, its review folder beside the output file.
class MediaRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = store_.dir() / "out" / "shorts";
    // The folders come first because std::ofstream does not create them.
    std::filesystem::create_directories(root_ / ".tiktok-review" / "job1");
    write(root_ / "p1.mp4", "0123456789");
    // This file and outside.mp4 really exist, so when they are refused the cause is the file type
    // or the location, not an absent file.
    write(root_ / "p1.webm", "0123456789");
    write(store_.dir() / "outside.mp4", "0123456789");
    write(root_ / ".tiktok-review" / "job1" / "preview.mp4", "abcdef");
    // The candidate goes in before the project, whose candidate_id refers to it.
    store_.db().execute(
        "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds,"
        " end_offset_seconds, title, data_quality, created_at, updated_at)"
        " VALUES ('c1', 'v1', 'archive', 0, 30, 't', 'ok', 'now', 'now')");
    store_.db().execute(
        "INSERT INTO short_projects (id, candidate_id, output_path, selected_at, updated_at)"
        " VALUES ('p1', 'c1', ?, 'now', 'now')",
        {(root_ / "p1.mp4").string()});
    store_.db().commit();
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  void set_output(const std::filesystem::path& path) {
    store_.db().execute("UPDATE short_projects SET output_path = ? WHERE id = 'p1'",
                        {path.string()});
    store_.db().commit();
  }
  void set_job_request(const nlohmann::json& request) {
    // The id is fixed and the row is replaced, so a test can call this repeatedly and still have a
    // single job.
    store_.db().execute(
        "INSERT OR REPLACE INTO short_publish_jobs (id, project_id, platform, request_json,"
        " created_at, updated_at) VALUES ('job1', 'p1', 'tiktok', ?, 'now', 'now')",
        {request.dump()});
    store_.db().commit();
  }

  test::FreshStore store_;
  std::filesystem::path root_;
  HttpServerRequest request_;
};

TEST_F(MediaRecords, ShortMediaOnlyFromTheOutputFolder) {
  HttpServerResponse response = short_media_response(request_, store_.db(), "p1", root_);
  EXPECT_EQ(response.status, 200);
  // ASSERT rather than EXPECT, since the next line dereferences the file.
  ASSERT_TRUE(response.file);
  EXPECT_EQ(response.file->length, 10u);

  // An empty id, one with a path separator and an unknown one all give 404, so the answer does not
  // tell them apart.
  for (const char* id : {"", "../p1", "a\\b", "missing"}) {
    EXPECT_EQ(short_media_response(request_, store_.db(), id, root_).status, 404) << id;
  }
  set_output(store_.dir() / "outside.mp4");
  EXPECT_EQ(short_media_response(request_, store_.db(), "p1", root_).status, 403);
  // The text of this path begins with the output folder, but its two ".." steps lead back to the
  // store's folder. Comparing prefixes without resolving the path first would let it through.
  set_output(root_ / ".." / ".." / "outside.mp4");
  EXPECT_EQ(short_media_response(request_, store_.db(), "p1", root_).status, 403);
  // The link lies inside the folder and its target outside; 403 shows that the target decides.
  std::filesystem::create_symlink(store_.dir() / "outside.mp4", root_ / "link.mp4");
  set_output(root_ / "link.mp4");
  EXPECT_EQ(short_media_response(request_, store_.db(), "p1", root_).status, 403);
  // Present and inside the folder, yet 404: the extension alone rules it out.
  set_output(root_ / "p1.webm");
  EXPECT_EQ(short_media_response(request_, store_.db(), "p1", root_).status, 404);
  set_output(root_ / "gone.mp4");
  EXPECT_EQ(short_media_response(request_, store_.db(), "p1", root_).status, 404);
  set_output("");
  EXPECT_EQ(short_media_response(request_, store_.db(), "p1", root_).status, 404);
}

TEST_F(MediaRecords, TikTokReviewMediaChecksIdFolderAndSize) {
  const std::string preview = (root_ / ".tiktok-review" / "job1" / "preview.mp4").string();
  // 6 is the length of "abcdef", the preview written by SetUp; the size recorded with the job has
  // to match the file on disk.
  set_job_request({{"review_preview_id", "rv1"},
                   {"review_preview_file_path", preview},
                   {"review_preview_file_size", 6}});
  HttpServerResponse response = tiktok_review_media_response(request_, store_.db(), "job1", "rv1");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(tiktok_review_media_response(request_, store_.db(), "job1", "rv2").status, 404);
  // A request without a preview id gets the same 404 as one with the wrong id.
  EXPECT_EQ(tiktok_review_media_response(request_, store_.db(), "job1", std::nullopt).status, 404);
  EXPECT_EQ(tiktok_review_media_response(request_, store_.db(), "nojob", "rv1").status, 404);

  // The size may be stored as text, so "6" matches. A different number, a word or null cannot
  // confirm that the file is the one under review, and each gives 409, whose reason asks the user
  // to reload.
  const struct {
    nlohmann::json size;
    int status;
  } sizes[] = {{"6", 200}, {5, 409}, {"six", 409}, {nullptr, 409}};
  for (const auto& c : sizes) {
    set_job_request({{"review_preview_id", "rv1"},
                     {"review_preview_file_path", preview},
                     {"review_preview_file_size", c.size}});
    response = tiktok_review_media_response(request_, store_.db(), "job1", "rv1");
    EXPECT_EQ(response.status, c.status) << c.size.dump();
    if (c.status == 409) {
      EXPECT_EQ(response.reason, "TikTok preview changed; reload the review page");
    }
  }

  // The id matches and 10 is the right size, so only the place is wrong: the file is in the output
  // folder but not in the review folder.
  set_job_request({{"review_preview_id", "rv1"},
                   {"review_preview_file_path", (root_ / "p1.mp4").string()},
                   {"review_preview_file_size", 10}});
  EXPECT_EQ(tiktok_review_media_response(request_, store_.db(), "job1", "rv1").status, 404);
  // Broken JSON in the row must end in a 404, not in an exception that escapes the handler.
  store_.db().execute("UPDATE short_publish_jobs SET request_json = 'not json'");
  store_.db().commit();
  EXPECT_EQ(tiktok_review_media_response(request_, store_.db(), "job1", "rv1").status, 404);
}

}  // namespace
}  // namespace corvane::dashboard
