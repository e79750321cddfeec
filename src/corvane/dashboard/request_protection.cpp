/*
 * Guards a dashboard served on loopback and writes its answers. A request first meets the
 * pre-routing hook, which checks the Host header and, for a POST, the declared body length;
 * check_form_post then parses the fields, compares the token and looks at the origin headers. The
 * token links the two directions: html_response writes it into the forms of a page, and the same
 * value has to come back with the post, so both sides need the same token argument. Text answers
 * go through text_response, which decides on gzip, while media answers hand the server a byte
 * range of a file.
 */
#include "corvane/dashboard/request_protection.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "corvane/platform/error.h"
#include "corvane/platform/random.h"
#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/store/settings.h"
#include "corvane/platform/html_escape.h"

namespace corvane::dashboard {

using platform::HttpHeaders;
using platform::HttpServerRequest;
using platform::HttpServerResponse;

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so bytes above 0x7F need the
  // cast where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares the whole name, so "LOCALHOST" matches but "localhost." does not. An IPv6 host must
// come without its brackets.
bool is_local_web_host(std::string_view host) {
  const std::string lowered = lower_ascii(host);
  return std::find(LOCAL_WEB_HOSTS.begin(), LOCAL_WEB_HOSTS.end(), lowered) != LOCAL_WEB_HOSTS.end();
}

std::optional<std::uint32_t> read_port(std::string_view text) {
  // Five digits keep the value below 100000, so the sum cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// An authority "host:port" (IPv6 in brackets) naming a local web host on the
// server's port, with no user information; anything after it is refused.
bool is_trusted_authority(std::string_view authority, std::uint16_t server_port) {
  if (authority.empty()) return false;
  for (char c : authority) {
    // In "localhost@other:80" the real host is "other", and a slash, question mark or hash would
    // end the authority early, so such text is refused before it is split.
    if (c == '@' || c == '/' || c == '?' || c == '#' || c == '\\' ||
        std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  std::string_view host;
  std::string_view rest;
  // An IPv6 address holds colons itself, so its end is found by the bracket: "[::1]:8080" gives
  // host "::1" and rest ":8080". Without brackets the first colon splits host and port.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  // The port has to be written out: a bare "localhost" or "localhost:" is refused whatever port
  // the server uses.
  if (rest.size() < 2 || rest.front() != ':') return false;
  const auto port = read_port(rest.substr(1));
  return port && *port == server_port && is_local_web_host(host);
}


// Both the form writer and the post check resolve the token here, so an empty argument on both
// sides means the same process token. The result is a view, so a token passed in must outlive it.
std::string_view effective_token(std::string_view token) {
  return token.empty() ? std::string_view(process_local_post_token()) : token;
}

// Python-style int(): blanks around, an optional sign, decimal digits.
std::optional<long long> read_whole_number(std::string_view text, bool& too_large) {
  text = platform::strip(text);
  too_large = false;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication: 2^60 * 10 + 9 is about 1.15e19 and still fits in 64
    // unsigned bits. After the flag is set the loop goes on, so a later non-digit still makes the
    // text unreadable instead of too large.
    if (value > (1ull << 60)) {
      too_large = true;
    } else {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
  }
  // Replaces the unread value by one just outside the accepted range, -1 or 2097153, so
  // checked_form_length refuses it like other bad sizes.
  if (too_large) return negative ? -1 : static_cast<long long>(MAX_FORM_BODY_BYTES) + 1;
  return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

}  // namespace

const std::string& process_local_post_token() {
  // Created on the first call and kept until the process ends, so the returned reference stays
  // valid. A restart makes a new token, and forms rendered with the old one no longer match.
  static const std::string token = new_local_post_token();
  return token;
}

std::string new_local_post_token() { return platform::random_token_urlsafe(32); }

std::string get_or_create_local_post_token(store::Db& db) {
  if (const auto stored = store::get_setting(db, LOCAL_POST_TOKEN_SETTING)) {
    const std::string_view trimmed = platform::strip(*stored);
    // A value outside these lengths falls through and is overwritten below.
    if (trimmed.size() >= 32 && trimmed.size() <= 256) return std::string(trimmed);
  }
  std::string token = new_local_post_token();
  store::set_setting(db, LOCAL_POST_TOKEN_SETTING, token);
  return token;
}

bool is_trusted_local_host(const HttpHeaders& headers, std::uint16_t server_port) {
  const auto host = headers.get("Host");
  if (!host) return false;
  return is_trusted_authority(platform::strip(*host), server_port);
}

bool is_same_origin_request(const HttpHeaders& headers, std::uint16_t server_port) {
  // Each of the three headers can only refuse; an absent one decides nothing, so a request with
  // none of them gets true.
  if (const auto site = headers.get("Sec-Fetch-Site")) {
    // "same-site" too is refused: a page on another loopback port is same-site.
    const std::string mark = lower_ascii(platform::strip(*site));
    // A blank value is refused here, while a blank Origin or Referer is skipped below.
    if (mark != "same-origin" && mark != "none") return false;
  }
  if (const auto origin_header = headers.get("Origin")) {
    const std::string_view origin = platform::strip(*origin_header);
    // "null" has to pass: under the no-referrer policy set in add_security_headers, browsers send
    // it as the Origin of the dashboard's own form posts.
    if (!origin.empty() && lower_ascii(origin) != "null") {
      // An origin is exactly scheme and authority.
      const std::size_t scheme_end = origin.find("://");
      // All that follows "://" is taken as the authority, so even a trailing slash makes the
      // origin fail, as does "https".
      if (scheme_end == std::string_view::npos || lower_ascii(origin.substr(0, scheme_end)) != "http" ||
          !is_trusted_authority(origin.substr(scheme_end + 3), server_port)) {
        return false;
      }
    }
  }
  if (const auto referer_header = headers.get("Referer")) {
    const std::string_view referer = platform::strip(*referer_header);
    if (!referer.empty()) {
      // A whole address: its authority ends where the path, query or fragment begins.
      const std::size_t scheme_end = referer.find("://");
      if (scheme_end == std::string_view::npos || lower_ascii(referer.substr(0, scheme_end)) != "http") return false;
      const std::string_view rest = referer.substr(scheme_end + 3);
      if (!is_trusted_authority(rest.substr(0, rest.find_first_of("/?#")), server_port)) return false;
    }
  }
  return true;
}

bool is_trusted_local_post(const HttpHeaders& headers, std::uint16_t server_port,
                           const std::optional<std::string>& form_token,
                           std::string_view expected_token) {
  if (!form_token) return false;
  const std::string_view expected = effective_token(expected_token);
  // The sizes must agree first because CRYPTO_memcmp reads expected.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ, so it tells nothing about a partly
  // right token.
  if (form_token->size() != expected.size() ||
      CRYPTO_memcmp(form_token->data(), expected.data(), expected.size()) != 0) {
    return false;
  }
  return is_same_origin_request(headers, server_port);
}

std::uint64_t checked_form_length(const HttpServerRequest& request) {
  const auto header = request.headers.get("Content-Length");
  // A missing or blank header counts as length 0, and read_post_params then takes nothing from the
  // body.
  if (!header || platform::strip(*header).empty()) return 0;
  bool too_large = false;
  const auto length = read_whole_number(*header, too_large);
  if (!length) throw ValueError("Invalid request size.");
  // A negative length gets the same message as one above the limit; exactly 2097152 passes.
  if (*length < 0 || static_cast<std::uint64_t>(*length) > MAX_FORM_BODY_BYTES) {
    throw ValueError("Request body is too large.");
  }
  return static_cast<std::uint64_t>(*length);
}

FormParams read_post_params(const HttpServerRequest& request) {
  const std::uint64_t length = checked_form_length(request);
  // Only the declared length is parsed; substr stops at the end if the body is shorter.
  const std::string_view raw = std::string_view(request.body).substr(0, length);
  // Counted on the raw bytes, before the parse builds any strings. Empty fields count too:
  // "a=1&&b=2" is three, and an empty body is one.
  if (static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1 > MAX_FORM_FIELDS) {
    throw ValueError("Request contains too many form fields.");
  }
  const std::string text = platform::repair_utf8(raw);
  FormParams params;
  for (auto& [name, value] : platform::parse_query(text)) {
    // Repaired a second time because an escape such as %FF can decode to bytes that are not UTF-8.
    // Repeated names keep their values in the order sent.
    params[platform::repair_utf8(name)].push_back(platform::repair_utf8(value));
  }
  return params;
}

std::string inject_local_post_tokens(std::string_view html, std::string_view token) {
  // `[^>]*` keeps the match inside one tag. A form with method "get", an unquoted method or none
  // is left as it is.
  static const platform::Regex POST_FORM_OPEN_PATTERN(
      R"(<form\b[^>]*\bmethod\s*=\s*(?:"post"|'post')[^>]*>)", platform::RegexFlags::ignore_case);
  std::string field = "\n<input type=\"hidden\" name=\"";
  field += LOCAL_POST_TOKEN_FIELD;
  field += "\" value=\"";
  // Escaped because the token stands inside a double-quoted attribute.
  field += platform::html_escape(effective_token(token));
  field += "\">";
  return POST_FORM_OPEN_PATTERN.replace_all(
      html, [&](const platform::Match& m) { return m.str() + field; });
}

// Splits the header at commas and each item at semicolons, keeping the quality of "gzip" apart
// from that of "*". The named coding wins wherever it stands: "gzip;q=0, *" gives false and
// "*;q=0, gzip" gives true. If a coding is repeated, its last entry counts.
bool accepts_gzip_encoding(const std::optional<std::string>& accept_encoding) {
  if (!accept_encoding || accept_encoding->empty()) return false;
  std::optional<double> explicit_q;
  std::optional<double> wildcard_q;
  std::string_view rest = *accept_encoding;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    std::vector<std::string_view> parts;
    // A part is pushed even for an empty item, so parts.front() exists. When no semicolon is left,
    // the count passed to substr runs past the end and takes the rest.
    for (std::size_t start = 0;;) {
      const std::size_t semi = item.find(';', start);
      parts.push_back(platform::strip(item.substr(start, semi - start)));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    const std::string encoding = lower_ascii(parts.front());
    if (encoding == "gzip" || encoding == "*") {
      double quality = 1.0;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::size_t eq = parts[i].find('=');
        if (eq == std::string_view::npos) continue;
        if (lower_ascii(platform::strip(parts[i].substr(0, eq))) != "q") continue;
        const std::string value(platform::strip(parts[i].substr(eq + 1)));
        char* end = nullptr;
        errno = 0;
        const double q = value.empty() ? NAN : std::strtod(value.c_str(), &end);
        // The whole value has to be consumed, so "0.5x" is unreadable. strtod also accepts "nan"
        // and hexadecimal such as "0x1", which the last two tests rule out.
        const bool readable = !value.empty() && end == value.c_str() + value.size() &&
                              !std::isnan(q) && value.find_first_of("xX") == std::string::npos;
        // An unreadable or out-of-range quality counts as 0, so "gzip;q=2" turns compression off
        // instead of on.
        quality = readable && q >= 0.0 && q <= 1.0 ? q : 0.0;
      }
      (encoding == "gzip" ? explicit_q : wildcard_q) = quality;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (explicit_q) return *explicit_q > 0.0;
  return wildcard_q && *wildcard_q > 0.0;
}

std::string gzip_compress(std::string_view data) {
  z_stream stream{};
  // windowBits 15 + 16 writes a gzip wrapper whose modification time is 0.
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Error("gzip compression could not start");
  }
  // deflateBound covers the worst case for a single Z_FINISH call, so one deflate is enough and no
  // output loop is needed.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  // zlib's input pointer may not be const, but deflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  // Runs before the result is tested, so the stream's memory is released on failure too.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw Error("gzip compression failed");
  out.resize(written);
  return out;
}

HttpServerResponse text_response(const HttpServerRequest& request, std::string body,
                                 std::string content_type, int status) {
  HttpServerResponse response;
  response.status = status;
  // Taken from the uncompressed size, before body is replaced by its gzip form.
  const bool may_vary = body.size() >= MIN_GZIP_RESPONSE_BYTES;
  const bool compress = may_vary && accepts_gzip_encoding(request.headers.get("Accept-Encoding"));
  if (compress) body = gzip_compress(body);
  response.headers.set("Content-Type", std::move(content_type));
  // Set after compression, because it must count the bytes really sent.
  response.headers.set("Content-Length", std::to_string(body.size()));
  response.headers.set("Cache-Control", "no-store");
  // Also sent with a plain body of 1024 bytes or more, since another Accept-Encoding would have
  // given other bytes. Shorter bodies are the same for every client.
  if (may_vary) response.headers.set("Vary", "Accept-Encoding");
  if (compress) response.headers.set("Content-Encoding", "gzip");
  response.body = std::move(body);
  return response;
}

HttpServerResponse html_response(const HttpServerRequest& request, std::string_view html,
                                 std::string_view token, int status) {
  // The token fields go in first, so the gzip threshold and Content-Length include them.
  return text_response(request, inject_local_post_tokens(html, token), "text/html; charset=utf-8",
                       status);
}

HttpServerResponse json_response(const HttpServerRequest& request,
                                 const nlohmann::ordered_json& record, int status) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw and lose
  // the answer.
  return text_response(request, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json; charset=utf-8", status);
}

HttpServerResponse redirect_response(std::string location) {
  HttpServerResponse response;
  // 303 makes the browser fetch the target with GET, so reloading the page reached after a form
  // post does not send the form again.
  response.status = 303;
  response.headers.set("Location", std::move(location));
  response.headers.set("Content-Length", "0");
  return response;
}

// Works out an inclusive range from start to end_inclusive and hands it to the server as a file
// range instead of loading the bytes. Without a Range header the answer is 200 with the whole
// file; with one it is 206 or 416.
HttpServerResponse media_file_response(const HttpServerRequest& request,
                                       const std::filesystem::path& path) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return HttpServerResponse::error(404);
  std::uint64_t start = 0;
  // An empty file has no last byte, and size - 1 would wrap around; `selected` marks that case
  // instead.
  std::uint64_t end_inclusive = size == 0 ? 0 : size - 1;
  bool selected = size > 0;
  int status = 200;
  if (const auto range_header = request.headers.get("Range")) {
    static const platform::Regex RANGE_PATTERN(R"(bytes=([0-9]*)-([0-9]*))");
    const std::string range(platform::strip(*range_header));
    const auto m = RANGE_PATTERN.full_match(range);
    // Positions too long to read select nothing and get the 416 with the size.
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
      std::uint64_t value = 0;
      const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (result.ec != std::errc()) return std::nullopt;
      return value;
    };
    if (!m) return HttpServerResponse::error(416);
    const std::string_view first = m->group(1);
    const std::string_view last = m->group(2);
    bool readable = true;
    // "bytes=-" names no position and is answered as the whole file, with status 206.
    if (first.empty() && last.empty()) {
      selected = size > 0;
    } else if (first.empty()) {
      // A suffix range asks for the last bytes: with size 1000, "bytes=-200" gives start 800 and
      // end 999. A count of 0 selects nothing; one at or above the size, or too long to read,
      // selects the whole file.
      const auto n = number(last);
      const std::uint64_t count = n.value_or(size);
      selected = count > 0 && size > 0;
      start = count >= size ? 0 : size - count;
      end_inclusive = size == 0 ? 0 : size - 1;
    } else {
      const auto a = number(first);
      readable = a.has_value();
      start = a.value_or(0);
      if (!last.empty()) {
        const auto b = number(last);
        // An end too long to read becomes the largest value and is then cut to the last byte, as
        // is an end past the file: with size 1000, "bytes=900-5000" gives 900 to 999. With no end
        // given, end_inclusive keeps the last byte set above.
        const std::uint64_t last_pos = b.value_or(UINT64_MAX);
        end_inclusive = size == 0 ? 0 : std::min(last_pos, size - 1);
        if (size > 0 && last_pos < start) readable = false;
      }
      // A start at or past the end of the file selects nothing, so "bytes=1000-" on 1000 bytes
      // gets 416.
      selected = readable && size > 0 && start < size && start <= end_inclusive;
    }
    if (!selected) {
      HttpServerResponse response;
      response.status = 416;
      response.headers.set("Content-Range", "bytes */" + std::to_string(size));
      response.headers.set("Content-Length", "0");
      return response;
    }
    status = 206;
  }
  HttpServerResponse response;
  response.status = status;
  // Both ends are included, hence the + 1: 800 to 999 is 200 bytes.
  const std::uint64_t length = selected ? end_inclusive - start + 1 : 0;
  response.headers.set("Content-Type", "video/mp4");
  response.headers.set("Accept-Ranges", "bytes");
  response.headers.set("Content-Length", std::to_string(length));
  response.headers.set("Cache-Control", "no-store");
  if (status == 206) {
    std::string content_range = "bytes ";
    content_range += std::to_string(start);
    content_range += "-";
    content_range += std::to_string(end_inclusive);
    content_range += "/";
    content_range += std::to_string(size);
    response.headers.set("Content-Range", std::move(content_range));
  }
  // An empty file without a Range header gets a 200 with length 0 and no file attached.
  if (length > 0) response.file = platform::HttpFileRange{path, start, length};
  return response;
}

void add_security_headers(HttpServerResponse& response) {
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("Cross-Origin-Resource-Policy", "same-origin");
  // Inline scripts and styles are allowed, but loading, fetching and form targets stay on the
  // dashboard's own origin, apart from data: images. A page that needs an outside resource needs a
  // change here.
  response.headers.set(
      "Content-Security-Policy",
      "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; "
      "img-src 'self' data:; media-src 'self'; connect-src 'self'; "
      "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'");
}

// Parsing comes before the token check because the token is itself a form field. After a 413 the
// params are empty, but after a 403 they are filled, so a caller must look at refusal before using
// them.
FormPostCheck check_form_post(const HttpServerRequest& request, std::uint16_t server_port,
                              std::string_view token) {
  FormPostCheck check;
  try {
    check.params = read_post_params(request);
  } catch (const ValueError& error) {
    check.refusal = HttpServerResponse::error(413, error.what());
    return check;
  }
  std::optional<std::string> form_token;
  if (const auto it = check.params.find(std::string(LOCAL_POST_TOKEN_FIELD));
      it != check.params.end() && !it->second.empty()) {
    // Only the first value counts if the token field was sent more than once.
    form_token = it->second.front();
  }
  if (!is_trusted_local_post(request.headers, server_port, form_token, token)) {
    check.refusal = HttpServerResponse::error(403, "Cross-site POST is not allowed");
  }
  return check;
}

platform::HttpServerOptions dashboard_server_options(std::uint16_t port) {
  platform::HttpServerOptions options;
  options.port = port;
  options.name = "dashboard";
  options.server_header = std::string(DASHBOARD_SERVER_VERSION);
  // The same limit as in checked_form_length; change both through the constant.
  options.max_body_bytes = MAX_FORM_BODY_BYTES;
  return options;
}

void install_request_protection(platform::HttpServer& server) {
  // Read once and copied into the hook, so install this only when server.port() already gives the
  // port that clients will name in Host.
  const std::uint16_t port = server.port();
  server.add_pre_routing_hook(
      [port](const HttpServerRequest& request) -> std::optional<HttpServerResponse> {
        if (!is_trusted_local_host(request.headers, port)) {
          return HttpServerResponse::error(421, "Untrusted Host header");
        }
        if (request.method == "POST") {
          try {
            // Only the exception matters here; read_post_params calls it again to get the length.
            checked_form_length(request);
          } catch (const ValueError& error) {
            return HttpServerResponse::error(413, error.what());
          }
        }
        // No answer from the hook lets the request go on to its route.
        return std::nullopt;
      });
  server.add_response_hook(
      [](const HttpServerRequest*, HttpServerResponse& response) { add_security_headers(response); });
}

// Uses a host that is_trusted_local_host accepts, so the browser's return passes the Host rule.
// OAuth expects the token exchange to repeat the redirect address of the authorization request, so
// both should take it from here.
std::string youtube_redirect_uri(std::uint16_t port) {
  std::string uri = "http://127.0.0.1:";
  uri += std::to_string(port);
  uri += "/oauth/youtube/callback";
  return uri;
}

std::string tiktok_redirect_uri(std::uint16_t port) {
  std::string uri = "http://127.0.0.1:";
  uri += std::to_string(port);
  uri += "/oauth/tiktok/callback";
  return uri;
}

}  // namespace corvane::dashboard
