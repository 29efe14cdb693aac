// Downloading a PDF by URL into the store, named by the MD5 of its bytes.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <string>
#include <string_view>
#include <system_error>

#include "base/errno_text.h"
#include "base/foreign.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/url.h"
#include "pdfprocessor/limits.h"
#include "pdfprocessor/pdfprocessor.h"

namespace pdfprocessor {

namespace {

constexpr std::string_view kDownloadingPDF = "downloading PDF";
constexpr std::string_view kReadingPDFData = "reading PDF data";
constexpr std::string_view kSavingPDF = "saving PDF";
constexpr std::string_view kStatusFormat = "download failed with status: {}";
constexpr std::string_view kTooLargeFormat = "response body exceeds {} bytes";
constexpr std::string_view kFileNameFormat = "{}.pdf";

// Only the web: a registered host must not be a way to read local files or
// reach other protocols, neither directly nor through a redirect.
constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxRedirects = 10;
constexpr std::string_view kTooManyRedirectsFormat = "maximum ({}) redirects followed";
constexpr std::string_view kUnsupportedProtocol = "Unsupported protocol";
constexpr long kConnectTimeoutS = 15;
constexpr const char* kUserAgent = "pdf-velmar";
// Hidden, so nothing that lists the store's *.pdf files sees a download in progress.
constexpr const char* kTempTemplate = ".download-XXXXXX";
constexpr std::string_view kTempPrefix = ".download-";
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kNotPDF = "not a PDF";
constexpr std::string_view kNoSignature = "it does not start with %PDF-";
// Readers find the header after leading white space; this much is looked at.
constexpr size_t kSignatureWindow = 1024;
constexpr std::string_view kPDFWhiteSpace{"\0\t\n\f\r ", 6};
constexpr std::string_view kPDFSignature = "%PDF-";

// curl_global_init must run once before any handle is made. Since 7.84 the
// library's own init is thread-safe (CURL_VERSION_THREADSAFE, as Debian 12
// builds it), so other packages that use curl may init it too; call_once keeps
// ours from racing on builds without that feature.
bool ensureCurl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A failed write of the store: a full disk or quota is an outage that passes, not the file's fault.
base::Error storeError(const std::string& what, int err) {
  return base::Error(fmt::format("{}: {}", what, base::ErrnoText(err)),
                     err == ENOSPC || err == EDQUOT ? base::ErrorKind::Unavailable : base::ErrorKind::Internal);
}

// A temporary file beside the final one: removed unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Status Create(const std::string& dir) {
    std::string tmpl = (std::filesystem::path(dir.empty() ? "." : dir) / kTempTemplate).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(storeError("creating temporary file in " + dir, errno));
    fd_ = fd;
    path_ = tmpl;
    // mkostemp makes the file 0600; the store's files are readable by all.
    if (::fchmod(fd_, kFileMode) != 0) return base::Failf("chmod {}: {}", path_, base::ErrnoText(errno));
    return base::Ok();
  }

  bool IsOpen() const { return fd_ >= 0; }

  base::Status Write(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(storeError("write " + path_, errno));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return base::Ok();
  }

  // Flushes, closes and renames the file to dest, replacing any file there.
  base::Status CommitAs(const std::string& dest) {
    if (::fsync(fd_) != 0) return std::unexpected(storeError("sync " + path_, errno));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(storeError("close " + path_, errno));
    if (::rename(path_.c_str(), dest.c_str()) != 0) {
      return base::Failf("rename {} to {}: {}", path_, dest, base::ErrnoText(errno));
    }
    path_.clear();
    return base::Ok();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Receives the body of the final response: checks the status and the size
// bound before keeping anything, then streams to the temporary file while hashing.
struct BodySink {
  CURL* curl = nullptr;
  std::string saveDir;
  int64_t maxBytes = 0;
  int64_t received = 0;
  bool bodyStarted = false;
  long rejectedStatus = 0;  // non-200 answer seen; the transfer was stopped
  bool tooLarge = false;    // declared or received length over the bound
  std::optional<base::Error> saveError;
  TempFile file;
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> md{EVP_MD_CTX_new()};

  bool redirecting = false;  // a redirect answer; its body was not waited for

  // Clears what one response left, before the next hop is requested.
  void NextHop() {
    bodyStarted = false;
    rejectedStatus = 0;
    redirecting = false;
  }

  // Returns false to stop the transfer.
  bool Accept(const char* data, size_t n) {
    if (!bodyStarted) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (isRedirectStatus(status)) {
        redirecting = true;
        return false;
      }
      if (status != 200) {
        // The body of a refused answer is of no use; do not wait for it.
        rejectedStatus = status;
        return false;
      }
      curl_off_t declared = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      if (declared > maxBytes) {
        tooLarge = true;
        return false;
      }
      bodyStarted = true;
      if (!OpenFile()) return false;
    }
    // A chunked body declares no length: count what arrives.
    if (static_cast<int64_t>(n) > maxBytes - received) {
      tooLarge = true;
      return false;
    }
    received += static_cast<int64_t>(n);
    if (EVP_DigestUpdate(md.get(), data, n) != 1) {
      saveError = base::Error("computing MD5 failed");
      return false;
    }
    if (auto st = file.Write(data, n); !st) {
      saveError = st.error();
      return false;
    }
    return true;
  }

  // Opens the temporary file and starts the hash; an empty body opens it after the transfer.
  bool OpenFile() {
    if (file.IsOpen()) return true;
    if (auto st = file.Create(saveDir); !st) {
      saveError = st.error();
      return false;
    }
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
      saveError = base::Error("computing MD5 failed");
      return false;
    }
    return true;
  }
};

size_t writeBody(char* data, size_t size, size_t nmemb, void* userdata) {
  size_t n = size * nmemb;
  return static_cast<BodySink*>(userdata)->Accept(data, n) ? n : 0;
}

std::string hexDigest(EVP_MD_CTX* md) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md, digest.data(), &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// The scheme of an absolute URL in lower case, or empty when it has none.
std::string schemeOf(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u) return {};
  std::string out = u->Scheme;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Puts each connection to the caller's check before the request goes out.
struct PeerGate {
  const ConnectCheck* check = nullptr;
  const std::string* url = nullptr;  // the hop being requested
  std::optional<base::Error> refused;
};

int checkPeer(void* userdata, char* ip, char*, int port, int) {
  auto* gate = static_cast<PeerGate*>(userdata);
  if (auto st = (*gate->check)(*gate->url, ip, port); !st) {
    gate->refused = st.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The same check before a connection is even tried: a refused peer is never
// connected to, so a closed port and an open one are refused alike.
curl_socket_t openCheckedSocket(void* userdata, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* gate = static_cast<PeerGate*>(userdata);
  if (purpose == CURLSOCKTYPE_IPCXN && (address->family == AF_INET || address->family == AF_INET6)) {
    char ip[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      port = ntohs(in->sin_port);
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      port = ntohs(in6->sin6_port);
    }
    if (auto st = (*gate->check)(*gate->url, ip, port); !st) {
      gate->refused = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The first bytes of the file at path (up to kSignatureWindow).
std::string fileHead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(kSignatureWindow, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  return head;
}

bool startsLikePDF(std::string_view head) {
  size_t i = head.find_first_not_of(kPDFWhiteSpace);
  return i != std::string_view::npos && head.substr(i).starts_with(kPDFSignature);
}

// The options of every hop's transfer; the body goes to sink, curl's error text to errbuf.
void setTransferOptions(CURL* h, char* errbuf, BodySink* sink) {
  // No CURLOPT_MAXFILESIZE_LARGE: it would also reject a redirect or an error
  // page by its declared length, before its status is known. The sink checks
  // the declared length of the 200 answer and counts every byte.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  // Redirects are followed here, one hop at a time, so that each target is
  // checked before it is requested.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  // Signals cannot be used for time-outs in a threaded server.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
}

// The URL a redirect answer (status, its Location as curl resolved it) of the download of url
// leads to, when it may be followed: within the hop limit, on the web, and accepted by
// allowRedirect when given.
base::Result<std::string> redirectTarget(const std::string& url, const char* location, long hops, long status,
                                         const RedirectCheck& allowRedirect) {
  if (location == nullptr) return base::Failf(kStatusFormat, status);
  if (hops + 1 > kMaxRedirects) {
    return base::Wrap(std::string(kDownloadingPDF), base::Error(fmt::format(kTooManyRedirectsFormat, kMaxRedirects)));
  }
  std::string next(location);
  std::string scheme = schemeOf(next);
  if (scheme != "http" && scheme != "https") {
    base::Logf("Download of {}: refused redirect to {}", url, next);
    return base::Wrap(std::string(kDownloadingPDF), base::Error(std::string(kUnsupportedProtocol)));
  }
  if (allowRedirect) {
    if (auto st = allowRedirect(next); !st) {
      base::Logf("Download of {}: refused redirect to {}", url, next);
      return std::unexpected(st.error());
    }
  }
  return next;
}

// Why the last hop's transfer (to current) gave no PDF body, if it did not.
base::Status transferOutcome(const BodySink& sink, CURLcode rc, long status, const char* errbuf,
                             const std::string& current) {
  if (sink.rejectedStatus != 0) return base::Failf(kStatusFormat, sink.rejectedStatus);
  if (sink.tooLarge) {
    return base::Wrap(std::string(kDownloadingPDF), base::Error(fmt::format(kTooLargeFormat, sink.maxBytes)));
  }
  if (sink.saveError) return base::Wrap(std::string(kSavingPDF), *sink.saveError);
  if (rc != CURLE_OK) {
    // The library's detailed text can name addresses and ports the caller has
    // no business learning: it goes to the log, the caller gets the short cause.
    base::Logf("Download of {}: {}", current, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    base::Error cause{std::string(curl_easy_strerror(rc))};
    // A time-out is a failure of the download as a whole, whenever it strikes;
    // a connection lost while the body streams is a failure to read it.
    bool whileReading = sink.bodyStarted && rc != CURLE_OPERATION_TIMEDOUT;
    return base::Wrap(std::string(whileReading ? kReadingPDFData : kDownloadingPDF), cause);
  }
  if (status != 200) return base::Failf(kStatusFormat, status);
  return base::Ok();
}

}  // namespace

namespace {
// Written once at start, before any download; only read after.
DownloadSettings downloadSettings;
}  // namespace

void ConfigureDownloads(const DownloadSettings& settings) { downloadSettings = settings; }

base::Result<DownloadResult> DownloadPDF(const std::string& url, const std::string& saveDir,
                                         const RedirectCheck& allowRedirect, const ConnectCheck& allowConnect) {
  if (!ensureCurl()) return base::Wrap(std::string(kDownloadingPDF), base::Error("initializing libcurl failed"));
  // The error buffer and the sink outlive the handle that points at them.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  BodySink sink;
  CurlHandle curl(curl_easy_init());
  if (!curl) return base::Wrap(std::string(kDownloadingPDF), base::Error("creating curl handle failed"));

  sink.curl = curl.get();
  sink.saveDir = saveDir;
  sink.maxBytes = downloadSettings.MaxBytes;
  long timeoutS = static_cast<long>(downloadSettings.TimeoutSeconds);

  CURL* h = curl.get();
  setTransferOptions(h, errbuf.data(), &sink);

  // One time limit for the whole chain of hops.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
  std::string current = url;
  PeerGate gate{&allowConnect, &current, std::nullopt};
  if (allowConnect) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &gate);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, checkPeer);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &gate);
  }
  CURLcode rc = CURLE_OK;
  long status = 0;
  for (long hops = 0;; ++hops) {
    auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, leftMs.count())));
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    sink.NextHop();
    errbuf[0] = '\0';
    rc = curl_easy_perform(h);
    if (gate.refused) {
      base::Logf("Download of {}: refused {}", url, current);
      return std::unexpected(*gate.refused);
    }
    status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (!sink.redirecting && !(rc == CURLE_OK && isRedirectStatus(status))) break;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    auto next = redirectTarget(url, location, hops, status, allowRedirect);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }

  if (auto st = transferOutcome(sink, rc, status, errbuf.data(), current); !st) return std::unexpected(st.error());
  if (!sink.OpenFile()) return base::Wrap(std::string(kSavingPDF), *sink.saveError);
  std::string hash = hexDigest(sink.md.get());
  if (hash.empty()) return base::Wrap(std::string(kSavingPDF), base::Error("computing MD5 failed"));

  std::string path = StoredPDFPath(saveDir, hash);
  if (auto st = sink.file.CommitAs(path); !st) return base::Wrap(std::string(kSavingPDF), st.error());
  return DownloadResult{path, hash};
}

std::string StoredPDFPath(const std::string& saveDir, const std::string& md5Hash) {
  return (std::filesystem::path(saveDir) / fmt::format(kFileNameFormat, md5Hash)).lexically_normal().string();
}

base::Status CheckPDFFile(const std::string& path) {
  if (!startsLikePDF(fileHead(path))) return base::Failf("{} ({})", kNotPDF, kNoSignature);
  auto bytes = base::ReadFileContent(path, true);
  if (!bytes) return base::Wrap(std::string(kNotPDF), base::Error("the file cannot be read"));
  // Counts from the opening on: cross-reference and object streams are decoded as it reads them.
  pdfstream::DecodeBudget budget;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("download", bytes->View().data(), bytes->View().size());
    pdf.getRoot();
    // A file past the bounds is refused here, before it is stored.
    if (auto st = CheckDocumentSize(pdf); !st) return st;
    if (auto st = pdfstream::CheckStreams(pdf, bytes->View()); !st) return st;
  } catch (const QPDFExc& e) {
    if (budget.Exceeded()) return budget.Status();
    return base::Wrap(std::string(kNotPDF), base::Foreign(e.getMessageDetail()));
  } catch (const std::exception& e) {
    if (budget.Exceeded()) return budget.Status();
    return base::Wrap(std::string(kNotPDF), base::Foreign(e.what()));
  }
  return budget.Status();
}

int RemoveNonPDFs(const std::string& saveDir) {
  int removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(saveDir, ec)) {
    if (e.path().extension() != ".pdf" || !e.is_regular_file(ec)) continue;
    if (startsLikePDF(fileHead(e.path().string()))) continue;
    if (std::filesystem::remove(e.path(), ec)) ++removed;
  }
  return removed;
}

int RemoveStaleDownloads(const std::string& saveDir) {
  int removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(saveDir, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(kTempPrefix) || !e.is_regular_file(ec)) continue;
    if (std::filesystem::remove(e.path(), ec)) ++removed;
  }
  return removed;
}

}  // namespace pdfprocessor
