/*
 * Turns environment variables into one Config. Read takes PORT first, because a bad port is
 * returned as an error; the other numbers go through EnvInt, which falls back to the default
 * already in the Config or to one computed from the usable processors. serverOptions fills the web
 * server's part and has to run before the intake options, which copy its download thread count.
 * The constants hold the variable names, used both for reading and for the list that SettingNames
 * returns.
 */
#include "config/config.h"

#include <algorithm>

#include "base/cpus.h"
#include "base/log.h"
#include "config/env.h"

namespace config {

namespace {

// Every setting, as the README's configuration table lists them.
constexpr std::string_view kAPIKey = "OPENAI_API_KEY";
constexpr std::string_view kModel = "VISION_MODEL";
constexpr std::string_view kBaseURL = "OPENAI_BASE_URL";
constexpr std::string_view kLLMConcurrency = "VELMAR_LLM_CONCURRENCY";
constexpr std::string_view kLLMPages = "VELMAR_LLM_PAGES";
constexpr std::string_view kPort = "PORT";
// The suffix carries the unit: _S for seconds, _BYTES for bytes, both written as plain whole
// numbers.
constexpr std::string_view kDownloadTimeout = "VELMAR_DOWNLOAD_TIMEOUT_S";
constexpr std::string_view kDownloadMaxBytes = "VELMAR_DOWNLOAD_MAX_BYTES";
constexpr std::string_view kPdftotextTimeout = "VELMAR_PDFTOTEXT_TIMEOUT_S";
constexpr std::string_view kPdftotextMaxBytes = "VELMAR_PDFTOTEXT_MAX_BYTES";
constexpr std::string_view kPdftoppmTimeout = "VELMAR_PDFTOPPM_TIMEOUT_S";
constexpr std::string_view kCacheBytes = "VELMAR_CACHE_BYTES";
constexpr std::string_view kMaxBodyBytes = "VELMAR_MAX_BODY_BYTES";
constexpr std::string_view kMaxBodiesBytes = "VELMAR_MAX_BODIES_BYTES";
constexpr std::string_view kMaxHeaderBytes = "VELMAR_MAX_HEADER_BYTES";
constexpr std::string_view kMaxHeaders = "VELMAR_MAX_HEADERS";
constexpr std::string_view kHeadTimeout = "VELMAR_HEAD_TIMEOUT_S";
constexpr std::string_view kBodyTimeout = "VELMAR_BODY_TIMEOUT_S";
constexpr std::string_view kWriteTimeout = "VELMAR_WRITE_TIMEOUT_S";
constexpr std::string_view kIdleTimeout = "VELMAR_IDLE_TIMEOUT_S";
constexpr std::string_view kMaxConnections = "VELMAR_MAX_CONNECTIONS";
constexpr std::string_view kIOThreads = "VELMAR_IO_THREADS";
constexpr std::string_view kWorkers = "VELMAR_WORKERS";
constexpr std::string_view kWorkerQueue = "VELMAR_WORKER_QUEUE";
constexpr std::string_view kHeavyWorkers = "VELMAR_HEAVY_WORKERS";
constexpr std::string_view kHeavyQueue = "VELMAR_HEAVY_QUEUE";
constexpr std::string_view kDownloadsPerOrigin = "VELMAR_DOWNLOADS_PER_ORIGIN";
constexpr std::string_view kDownloadWorkers = "VELMAR_DOWNLOAD_WORKERS";
constexpr std::string_view kDownloadQueue = "VELMAR_DOWNLOAD_QUEUE";
constexpr std::string_view kLoginWorkers = "VELMAR_LOGIN_WORKERS";
constexpr std::string_view kLoginQueue = "VELMAR_LOGIN_QUEUE";
constexpr std::string_view kLoginFreeFailures = "VELMAR_LOGIN_FREE_FAILURES";
// Passed on as unparsed text to the client settings, as is the public origin.
constexpr std::string_view kTrustedProxies = "VELMAR_TRUSTED_PROXIES";
constexpr std::string_view kPublicOrigin = "VELMAR_PUBLIC_ORIGIN";
constexpr std::string_view kCookieSecure = "VELMAR_COOKIE_SECURE";
constexpr std::string_view kAccessLog = "VELMAR_ACCESS_LOG";
constexpr std::string_view kDatabaseURL = "VELMAR_DATABASE_URL";
constexpr std::string_view kFileCacheBytes = "VELMAR_FILE_CACHE_BYTES";
constexpr std::string_view kJobLeaseSeconds = "VELMAR_JOB_LEASE_SECONDS";
constexpr std::string_view kMaxClientConnections = "VELMAR_MAX_CLIENT_CONNECTIONS";
constexpr std::string_view kLoginNameMaxDelay = "VELMAR_LOGIN_NAME_MAX_DELAY_S";
constexpr std::string_view kMarkdownMaxNotes = "VELMAR_MARKDOWN_MAX_NOTES";
constexpr std::string_view kLocalDownloads = "VELMAR_LOCAL_DOWNLOADS";
constexpr std::string_view kMaxPages = "VELMAR_MAX_PAGES";
constexpr std::string_view kMaxFields = "VELMAR_MAX_FIELDS";
constexpr std::string_view kMaxObjects = "VELMAR_MAX_OBJECTS";
constexpr std::string_view kMaxStreamBytes = "VELMAR_MAX_STREAM_BYTES";
constexpr std::string_view kMaxStreamsBytes = "VELMAR_MAX_STREAMS_BYTES";
constexpr std::string_view kChildMaxMemory = "VELMAR_CHILD_MAX_MEMORY_BYTES";
constexpr std::string_view kMallocArenas = "VELMAR_MALLOC_ARENAS";
constexpr std::string_view kMallocKeepBytes = "VELMAR_MALLOC_KEEP_BYTES";

// 2^30 seconds, or 1,073,741,824, still fits a 32-bit int, so the timeouts that Read casts to int
// cannot overflow.
constexpr int64_t kMaxSeconds = int64_t{1} << 30;
// A ceiling that larger settings are lowered to, which also keeps the cast to int in Read within
// range.
constexpr int64_t kMaxFreeFailures = 1000;

// "0" or "1"; anything else is logged and the default kept.
bool flag(std::string_view name, bool fallback) {
  // Unset and empty look the same here, and both take the fallback without a log line.
  std::string v = EnvText(name);
  if (v.empty()) return fallback;
  if (v == "0" || v == "1") return v == "1";
  base::Logf("ignoring invalid {}={:?}, using {}", name, v, fallback ? 1 : 0);
  return fallback;
}

// Builds the web server's options. Defaults come either from the web package or from cores, the
// number of processors this process may use, so a setting left out scales with the machine only
// where cores appears below.
web::ServerOptions serverOptions(int port, int64_t cores) {
  web::ServerOptions o;
  o.port = port;
  // EnvInt's minimum is 1 unless another is passed, so a 0 for these limits is logged and replaced
  // by the default; it does not mean unlimited.
  o.maxBodyBytes = EnvInt(kMaxBodyBytes, web::kDefaultMaxBodyBytes);
  o.maxBodiesBytes = EnvInt(kMaxBodiesBytes, web::kDefaultMaxBodiesBytes);
  o.maxHeaderBytes = EnvInt(kMaxHeaderBytes, web::kDefaultMaxHeaderBytes);
  o.maxHeaders = EnvInt(kMaxHeaders, web::kDefaultMaxHeaders);
  o.headTimeoutSeconds = EnvInt(kHeadTimeout, web::kDefaultHeadTimeoutSeconds);
  o.bodyTimeoutSeconds = EnvInt(kBodyTimeout, web::kDefaultBodyTimeoutSeconds);
  o.writeTimeoutSeconds = EnvInt(kWriteTimeout, web::kDefaultWriteTimeoutSeconds);
  o.idleTimeoutSeconds = EnvInt(kIdleTimeout, web::kDefaultIdleTimeoutSeconds);
  o.maxConnections = EnvInt(kMaxConnections, web::kDefaultMaxConnections);
  o.maxClientConnections = EnvInt(kMaxClientConnections, web::kDefaultMaxClientConnections);
  o.ioThreads = EnvInt(kIOThreads, cores);
  // Each pool pairs a thread count with a queue length. The default here is four threads per core
  // but at least 16: 2 cores give 16, 8 cores give 32.
  o.workers = {EnvInt(kWorkers, std::max<int64_t>(16, 4 * cores)), EnvInt(kWorkerQueue, web::kDefaultWorkerQueue)};
  // This pool alone gets a third value, a constant that no setting changes.
  o.heavy = {EnvInt(kHeavyWorkers, cores), EnvInt(kHeavyQueue, web::kDefaultHeavyQueue), web::kHeavyNice};
  // The default thread count is fixed here, not derived from cores. Read later copies the
  // resulting number into the intake options.
  o.downloads = {EnvInt(kDownloadWorkers, web::kDefaultDownloadWorkers),
                 EnvInt(kDownloadQueue, web::kDefaultDownloadQueue)};
  o.logins = {EnvInt(kLoginWorkers, cores), EnvInt(kLoginQueue, web::kDefaultLoginQueue)};
  o.accessLog = flag(kAccessLog, true);
  return o;
}

}  // namespace

// Starts from the defaults in Config's members and overwrites them one by one. Only a bad PORT
// stops it.
base::Result<Config> Read() {
  Config c;
  // Three outcomes: an error for text such as `80a` or a number such as 65536, nothing when unset
  // or empty, else the port. EnvInt would turn the error into a fallback, so it is not used here.
  auto port = LookupEnvInt(kPort, 1, 65535);
  if (!port) return base::Invalid(fmt::format("Invalid PORT: {}", EnvText(kPort)));
  // An unset port keeps the 8080 that Config starts with.
  c.Port = static_cast<int>(port->value_or(c.Port));
  c.DatabaseURL = EnvText(kDatabaseURL);

  // Pools are sized for the processors this process may use, not the machine's.
  const int64_t cores = base::UsableCPUs();
  c.Server = serverOptions(c.Port, cores);
  c.Clients.TrustedProxies = EnvText(kTrustedProxies);
  c.Clients.PublicOrigin = EnvText(kPublicOrigin);

  // Text settings are not checked here. An unset one arrives as an empty string and replaces
  // whatever the member held before.
  c.LLM.APIKey = EnvText(kAPIKey);
  c.LLM.Model = EnvText(kModel);
  c.LLM.BaseURL = EnvText(kBaseURL);

  // The member's own value is passed as the fallback, so the default lives in the settings type
  // and not here. The same pattern runs through the lines below.
  c.Tools.PdftotextTimeoutSeconds =
      static_cast<int>(EnvInt(kPdftotextTimeout, c.Tools.PdftotextTimeoutSeconds, 1, kMaxSeconds));
  c.Tools.PdftotextMaxOutputBytes = EnvInt(kPdftotextMaxBytes, c.Tools.PdftotextMaxOutputBytes);
  c.Tools.PdftoppmTimeoutSeconds =
      static_cast<int>(EnvInt(kPdftoppmTimeout, c.Tools.PdftoppmTimeoutSeconds, 1, kMaxSeconds));
  c.Downloads.TimeoutSeconds = EnvInt(kDownloadTimeout, c.Downloads.TimeoutSeconds, 1, kMaxSeconds);
  c.Downloads.MaxBytes = EnvInt(kDownloadMaxBytes, c.Downloads.MaxBytes);
  // The minimum is 16 MiB, or 16,777,216 bytes. A smaller value is not raised to it: it is logged
  // and the default kept.
  c.Tools.ChildMaxMemoryBytes = EnvInt(kChildMaxMemory, c.Tools.ChildMaxMemoryBytes, int64_t{16} << 20);
  c.Limits.MaxPages = EnvInt(kMaxPages, c.Limits.MaxPages);
  c.Limits.MaxFields = EnvInt(kMaxFields, c.Limits.MaxFields);
  c.Limits.MaxObjects = EnvInt(kMaxObjects, c.Limits.MaxObjects);
  // Below a mebibyte real pages would be refused.
  c.Streams.MaxStreamBytes = EnvInt(kMaxStreamBytes, c.Streams.MaxStreamBytes, int64_t{1} << 20);
  c.Streams.MaxDocumentBytes = EnvInt(kMaxStreamsBytes, c.Streams.MaxDocumentBytes, int64_t{1} << 20);
  c.MallocArenas = EnvInt(kMallocArenas, c.MallocArenas, 1, 1024);
  // Unlike most sizes, this one may be 0, so no freed bytes need be kept.
  c.MallocKeepBytes = EnvInt(kMallocKeepBytes, c.MallocKeepBytes, 0);

  // A reference, so the assignments below write into c.Service itself.
  service::Options& s = c.Service;
  s.FileCacheBytes = EnvInt(kFileCacheBytes, s.FileCacheBytes);
  // Zero is accepted, and a negative setting is refused before the cast, where it would become a
  // huge size_t.
  s.CacheBytes = static_cast<size_t>(EnvInt(kCacheBytes, static_cast<int64_t>(s.CacheBytes), 0));
  s.JobLeaseSeconds = EnvInt(kJobLeaseSeconds, s.JobLeaseSeconds);
  s.Intake.DownloadsPerOrigin = EnvInt(kDownloadsPerOrigin, s.Intake.DownloadsPerOrigin);
  // Taken from the finished server options, so that the intake and the download pool agree on one
  // number; c.Server must be filled before this line.
  s.Intake.DownloadWorkers = c.Server.downloads.threads;
  s.Intake.LocalDownloads = flag(kLocalDownloads, false);
  // More extractions at once than cores only contend with the requests being answered.
  s.Intake.ProcessingWorkers = static_cast<int>(cores);
  // The port after defaulting, so it matches the one in the server options.
  s.Intake.OwnPort = c.Port;
  s.Formatting.Concurrency =
      static_cast<size_t>(EnvInt(kLLMConcurrency, static_cast<int64_t>(s.Formatting.Concurrency)));
  s.Formatting.Pages = flag(kLLMPages, s.Formatting.Pages);
  s.ModelSetting = c.LLM.Model;

  // Too large a value is lowered, not dropped: 5000 becomes 1000. A 0 is below EnvInt's minimum
  // and gives the default.
  c.Throttle.FreeFailures =
      static_cast<int>(std::min<int64_t>(EnvInt(kLoginFreeFailures, c.Throttle.FreeFailures), kMaxFreeFailures));
  // The per-name delay may not exceed the throttle's general MaxDelay. A larger setting is cut to
  // that limit without a log line, whereas a range passed to EnvInt would have brought back the
  // default.
  c.Throttle.NameMaxDelay = std::chrono::seconds(
      std::clamp<int64_t>(EnvInt(kLoginNameMaxDelay, c.Throttle.NameMaxDelay.count()), 1, c.Throttle.MaxDelay.count()));
  // The range 1 to 100000 is enforced by EnvInt, so 0 or 100001 gives the default of 20.
  c.MarkdownMaxNotes =
      static_cast<size_t>(EnvInt(kMarkdownMaxNotes, static_cast<int64_t>(c.MarkdownMaxNotes), 1, 100000));
  c.CookieSecure = EnvText(kCookieSecure) == "1";
  return c;
}

// The list is built on the first call and shared afterwards; the views point at string literals,
// so the returned reference stays valid for the life of the program. It is kept by hand: a new
// constant has to be added here as well as read in Read.
const std::vector<std::string_view>& SettingNames() {
  static const std::vector<std::string_view> names{kAPIKey,
                                                   kModel,
                                                   kBaseURL,
                                                   kLLMConcurrency,
                                                   kLLMPages,
                                                   kPort,
                                                   kDownloadTimeout,
                                                   kDownloadMaxBytes,
                                                   kPdftotextTimeout,
                                                   kPdftotextMaxBytes,
                                                   kPdftoppmTimeout,
                                                   kCacheBytes,
                                                   kMaxBodyBytes,
                                                   kMaxBodiesBytes,
                                                   kMaxHeaderBytes,
                                                   kMaxHeaders,
                                                   kHeadTimeout,
                                                   kBodyTimeout,
                                                   kWriteTimeout,
                                                   kIdleTimeout,
                                                   kMaxConnections,
                                                   kIOThreads,
                                                   kWorkers,
                                                   kWorkerQueue,
                                                   kHeavyWorkers,
                                                   kHeavyQueue,
                                                   kDownloadsPerOrigin,
                                                   kDownloadWorkers,
                                                   kDownloadQueue,
                                                   kLoginWorkers,
                                                   kLoginQueue,
                                                   kLoginFreeFailures,
                                                   kTrustedProxies,
                                                   kPublicOrigin,
                                                   kCookieSecure,
                                                   kAccessLog,
                                                   kDatabaseURL,
                                                   kFileCacheBytes,
                                                   kJobLeaseSeconds,
                                                   kMaxClientConnections,
                                                   kLoginNameMaxDelay,
                                                   kMarkdownMaxNotes,
                                                   kLocalDownloads,
                                                   kMaxPages,
                                                   kMaxFields,
                                                   kMaxObjects,
                                                   kMaxStreamBytes,
                                                   kMaxStreamsBytes,
                                                   kChildMaxMemory,
                                                   kMallocArenas,
                                                   kMallocKeepBytes};
  return names;
}

}  // namespace config
