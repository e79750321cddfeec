#include "corvane/platform/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/random.h"

namespace corvane::platform {

// ---------------------------------------------------------------- body helpers

void set_form_body(HttpRequest& request, const QueryItems& fields) {
  request.method = "POST";
  request.body = form_encode(fields);
  request.body_file.reset();
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
}

void set_json_body(HttpRequest& request, const nlohmann::json& record, std::string content_type) {
  set_json_text_body(request, record.dump(), std::move(content_type));
}

void set_json_text_body(HttpRequest& request, std::string text, std::string content_type) {
  request.body = std::move(text);
  request.body_file.reset();
  request.headers.set("Content-Type", std::move(content_type));
}

void set_file_body(HttpRequest& request, std::filesystem::path path, std::uint64_t offset,
                   std::optional<std::uint64_t> length) {
  request.body.clear();
  request.body_file = HttpFileBody{std::move(path), offset, length};
}

std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
  return fmt::format("bytes {}-{}/{}", first, last, total);
}

// ------------------------------------------------------------ temporary files

namespace {

struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};

TempFile open_temp_beside(const std::filesystem::path& destination) {
  const auto folder = destination.parent_path().empty() ? std::filesystem::path(".")
                                                        : destination.parent_path();
  TempFile temp;
  std::string name = ".";
  name += destination.filename().string();
  name += ".part-";
  name += random_hex(6);
  temp.path = folder / name;
  temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (temp.fd < 0) {
    throw Error(fmt::format("cannot create {}: {}", temp.path.string(), std::strerror(errno)));
  }
  return temp;
}

void discard_temp(TempFile& temp) noexcept {
  if (temp.fd >= 0) ::close(temp.fd);
  temp.fd = -1;
  std::error_code ignored;
  std::filesystem::remove(temp.path, ignored);
}

void commit_temp(TempFile& temp, const std::filesystem::path& destination) {
  if (::fsync(temp.fd) != 0 || ::close(temp.fd) != 0) {
    const int err = errno;
    temp.fd = -1;
    discard_temp(temp);
    throw Error(fmt::format("cannot write {}: {}", destination.string(), std::strerror(err)));
  }
  temp.fd = -1;
  if (::rename(temp.path.c_str(), destination.c_str()) != 0) {
    const int err = errno;
    discard_temp(temp);
    throw Error(fmt::format("cannot rename into {}: {}", destination.string(), std::strerror(err)));
  }
}

bool write_all_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace detail {
void write_file_atomically(const std::filesystem::path& destination, std::string_view body) {
  TempFile temp = open_temp_beside(destination);
  if (!write_all_fd(temp.fd, body.data(), body.size())) {
    const int err = errno;
    discard_temp(temp);
    throw Error(fmt::format("cannot write {}: {}", destination.string(), std::strerror(err)));
  }
  commit_temp(temp, destination);
}
}  // namespace detail

HttpResponse HttpTransport::download(const HttpRequest& request,
                                     const std::filesystem::path& destination) {
  HttpResponse response = send(request);
  if (response.ok()) {
    detail::write_file_atomically(destination, response.body);
    response.body.clear();
  }
  return response;
}

// ---------------------------------------------------------------------- curl

namespace {

void ensure_curl_initialised() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw Error("libcurl could not be initialised");
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

void check_request(const HttpRequest& request) {
  if (request.method.empty() ||
      !std::all_of(request.method.begin(), request.method.end(), is_token_char)) {
    throw ValueError("invalid HTTP method");
  }
  if (request.url.find_first_of("\r\n") != std::string::npos) {
    throw ValueError("invalid URL: contains a line break");
  }
  for (const auto& h : request.headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) {
      throw ValueError(fmt::format("invalid HTTP header name: {}", h.name));
    }
    if (h.value.find_first_of("\r\n") != std::string::npos || h.value.find('\0') != std::string::npos) {
      // The value is not shown: it may be a credential.
      throw ValueError(fmt::format("invalid value of HTTP header {}: contains a line break", h.name));
    }
  }
}

struct Exchange {
  HttpResponse response;
  std::uint64_t max_body_bytes = 0;
  bool too_large = false;        // a 2xx body passed its limit: the request fails
  bool error_body_full = false;  // an error body reached its limit: the rest is not read
  int download_fd = -1;
  bool write_failed = false;
  int write_errno = 0;
  // Streamed upload source.
  int upload_fd = -1;
  std::uint64_t upload_offset = 0;
  std::uint64_t upload_remaining = 0;
  bool upload_short = false;
};

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 100): start over.
    ex.response.headers = HttpHeaders();
    ex.response.reason.clear();
    ex.response.status = 0;
    const auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      const auto rest = line.substr(sp1 + 1);
      const auto sp2 = rest.find(' ');
      const auto code = rest.substr(0, sp2);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      ex.response.status = status;
      if (sp2 != std::string_view::npos) ex.response.reason = trim(rest.substr(sp2 + 1));
    }
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding continues the previous field.
    ex.response.headers.continue_last(trim(line));
  } else if (!line.empty()) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      ex.response.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
  }
  return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t total = size * count;
  if (ex.download_fd >= 0 && ex.response.ok()) {
    if (!write_all_fd(ex.download_fd, data, total)) {
      ex.write_failed = true;
      ex.write_errno = errno;
      return 0;  // aborts the transfer
    }
    return total;
  }
  if (!ex.response.ok()) {
    const std::size_t room = MAX_ERROR_ANSWER_BYTES - ex.response.body.size();
    if (total < room) {
      ex.response.body.append(data, total);
      return total;
    }
    ex.response.body.append(data, room);
    ex.error_body_full = true;
    return 0;  // ends the transfer; the answer so far is returned
  }
  if (ex.max_body_bytes > 0 && ex.response.body.size() + total > ex.max_body_bytes) {
    ex.too_large = true;
    return 0;  // aborts the transfer: an endless answer is not buffered
  }
  ex.response.body.append(data, total);
  return total;
}

size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::uint64_t want = std::min<std::uint64_t>(size * count, ex.upload_remaining);
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(ex.upload_fd, buffer, static_cast<size_t>(want), static_cast<off_t>(ex.upload_offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ex.upload_short = true;
    return CURL_READFUNC_ABORT;
  }
  ex.upload_offset += static_cast<std::uint64_t>(n);
  ex.upload_remaining -= static_cast<std::uint64_t>(n);
  return static_cast<size_t>(n);
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* ca_file = static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, ca_file->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Removes every header value and the URL's query from a text meant for an error.
std::string scrub(std::string text, const HttpRequest& request) {
  auto replace_all = [&text](const std::string& secret) {
    if (secret.size() < 4) return;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "<redacted>");
      pos += 10;
    }
  };
  for (const auto& h : request.headers) replace_all(h.value);
  const auto q = request.url.find('?');
  if (q != std::string::npos) replace_all(request.url.substr(q + 1));
  return text;
}

NetworkErrorKind kind_of(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return NetworkErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetworkErrorKind::name_resolution;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ETIMEDOUT) return NetworkErrorKind::timeout;
      if (os_errno == ECONNREFUSED || os_errno == 0) return NetworkErrorKind::connection_refused;
      return NetworkErrorKind::os_error;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return NetworkErrorKind::tls;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return NetworkErrorKind::connection_reset;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return (os_errno == ECONNRESET || os_errno == EPIPE || os_errno == 0)
                 ? NetworkErrorKind::connection_reset
                 : NetworkErrorKind::os_error;
    default:
      return NetworkErrorKind::os_error;
  }
}

}  // namespace

CurlTransport::CurlTransport(CurlOptions options) : options_(std::move(options)) {
  ensure_curl_initialised();
}

HttpResponse CurlTransport::send(const HttpRequest& request) { return perform(request, -1); }

HttpResponse CurlTransport::download(const HttpRequest& request,
                                     const std::filesystem::path& destination) {
  TempFile temp = open_temp_beside(destination);
  HttpResponse response;
  try {
    response = perform(request, temp.fd);
  } catch (...) {
    discard_temp(temp);
    throw;
  }
  if (!response.ok()) {
    discard_temp(temp);
    return response;
  }
  commit_temp(temp, destination);
  return response;
}

HttpResponse CurlTransport::perform(const HttpRequest& request, int download_fd) {
  check_request(request);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw Error("libcurl could not create a handle");
  CURL* h = curl.get();

  Exchange ex;
  ex.download_fd = download_fd;
  ex.max_body_bytes = request.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  struct FdCloser {
    int fd = -1;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } upload_file;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.extra_ca_file) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*options_.extra_ca_file);
  } else if (const char* cert_file = std::getenv("SSL_CERT_FILE"); cert_file && *cert_file) {
    // OpenSSL's own trust-store variable, honoured as the TLS stream honours it, so a
    // test can aim the built program at a fake with its own CA.
    curl_easy_setopt(h, CURLOPT_CAINFO, cert_file);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (request.timeout_seconds > 0) {
    const long ms = std::max(1L, static_cast<long>(request.timeout_seconds * 1000.0));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);

  const std::string& method = request.method;
  if (request.body_file) {
    const auto& file = *request.body_file;
    upload_file.fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (upload_file.fd < 0) {
      throw Error(fmt::format("cannot open {}: {}", file.path.string(), std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(upload_file.fd, &st) != 0) {
      throw Error(fmt::format("cannot read {}: {}", file.path.string(), std::strerror(errno)));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (file.offset > size || (file.length && *file.length > size - file.offset)) {
      throw ValueError(fmt::format("byte range outside {} ({} bytes)", file.path.string(), size));
    }
    ex.upload_fd = upload_file.fd;
    ex.upload_offset = file.offset;
    ex.upload_remaining = file.length.value_or(size - file.offset);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.upload_remaining));
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append_header = [&header_list](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) throw Error("out of memory building request headers");
    (void)header_list.release();
    header_list.reset(next);
  };
  for (const auto& field : request.headers) {
    if (iequals_ascii(field.name, "Content-Length")) continue;  // the library computes it
    // "Name;" is how the library sends a field with an empty value.
    append_header(field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
  }
  if (!request.headers.contains("Expect")) append_header("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.error_body_full)) {
    if (ex.too_large) {
      throw NetworkError(NetworkErrorKind::answer_too_large,
                         request.max_body_bytes % (1u << 20) == 0
                             ? fmt::format("answer too large: more than {} MiB", request.max_body_bytes >> 20)
                             : fmt::format("answer too large: more than {} bytes", request.max_body_bytes));
    }
    if (ex.write_failed) {
      throw Error(fmt::format("cannot write the download: {}", std::strerror(ex.write_errno)));
    }
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      throw ValueError(scrub(fmt::format("cannot request this URL: {}", curl_easy_strerror(code)), request));
    }
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    if (ex.upload_short) reason = "the request body file ended before its stated length";
    throw NetworkError(kind_of(code, os_errno), scrub(std::move(reason), request));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  return std::move(ex.response);
}

}  // namespace corvane::platform
