// What replicas share beyond the records: the stored files (in a shared
// database) and the jobs any replica may claim.
#include "db/db.h"
#include "db/statement.h"

namespace db {

using base::Wrap;

namespace {

// The hash is the key: storing the same content again keeps the first row and is not an error, so
// replicas may store one file at the same time.
constexpr const char* kInsertStoredFile =
    "INSERT INTO stored_files (md5_hash, size, data) VALUES (?, ?, ?) ON CONFLICT (md5_hash) DO NOTHING";
constexpr const char* kSelectStoredFileSize = "SELECT size FROM stored_files WHERE md5_hash = ?";
// Bytes are numbered from 1 in SQL.
constexpr const char* kSelectStoredFileSlice =
    "SELECT substring(data FROM ?::integer FOR ?::integer) FROM stored_files WHERE md5_hash = ?";

// There is at most one job for each kind and document. Asking again while one exists leaves its
// lease and attempts untouched.
constexpr const char* kInsertJob =
    "INSERT INTO jobs (kind, pdf_id) VALUES (?, ?) ON CONFLICT (kind, pdf_id) DO NOTHING";
constexpr const char* kInsertUnfinishedExtractions =
    "INSERT INTO jobs (kind, pdf_id) SELECT 'extract', id FROM pdfs WHERE status IN ('pending', 'processing') "
    "ON CONFLICT (kind, pdf_id) DO NOTHING";
// The second stage applies only to documents whose extraction is completed, so a document gets at
// most one of these two jobs from its current status.
constexpr const char* kInsertUnfinishedPasses =
    "INSERT INTO jobs (kind, pdf_id) SELECT 'format', id FROM pdfs WHERE status = 'completed' AND "
    "llm_status = 'pending' ON CONFLICT (kind, pdf_id) DO NOTHING";
// One statement: the oldest free job is taken, or nothing. PostgreSQL skips
// rows another replica is taking at the same moment instead of waiting.
constexpr SQL kClaimJob = {
    "UPDATE jobs SET lease_owner = ?, lease_until = ?, attempts = attempts + 1 WHERE id = "
    "(SELECT id FROM jobs WHERE lease_until < ? ORDER BY id LIMIT 1) "
    "RETURNING id, kind, pdf_id, attempts",
    "UPDATE jobs SET lease_owner = ?, lease_until = ?, attempts = attempts + 1 WHERE id = "
    "(SELECT id FROM jobs WHERE lease_until < ? ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) "
    "RETURNING id, kind, pdf_id, attempts"};
// The test for a free lease and the taking of it are one statement, so two replicas cannot both
// get the job. The comparison is strict: at time 1000 a lease until 999 has run out, while one
// until 1000 is still held.
constexpr const char* kClaimJobFor =
    "UPDATE jobs SET lease_owner = ?, lease_until = ?, attempts = attempts + 1 WHERE kind = ? AND pdf_id = ? AND "
    "lease_until < ? RETURNING id, kind, pdf_id, attempts";
// The owner is part of the condition, so a replica whose job has passed to another cannot extend
// or, below, delete it.
constexpr const char* kRenewJob = "UPDATE jobs SET lease_until = ? WHERE id = ? AND lease_owner = ?";
constexpr const char* kFinishJob = "DELETE FROM jobs WHERE id = ? AND lease_owner = ?";
constexpr const char* kReleaseLeases = "UPDATE jobs SET lease_until = 0, lease_owner = NULL";

constexpr const char* kSelectLoginFailures = "SELECT failures, last_ms FROM login_failures WHERE key = ?";
constexpr const char* kInsertLoginFailures =
    "INSERT INTO login_failures (key, failures, last_ms) VALUES (?, ?, ?) ON CONFLICT (key) DO NOTHING";
// The old values are in the condition, so the update fails to match if another replica has
// recorded an attempt since they were read.
constexpr const char* kSwapLoginFailures =
    "UPDATE login_failures SET failures = ?, last_ms = ? WHERE key = ? AND failures = ? AND last_ms = ?";
constexpr const char* kClearLoginFailures = "DELETE FROM login_failures WHERE key = ?";
constexpr const char* kDeleteOldLoginFailures = "DELETE FROM login_failures WHERE last_ms < ?";

// Returns 0 to 15, for example 15 for 'f' ('f' - 'a' is 5, plus 10), or -1 for a character that is
// not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PostgreSQL's text form of bytes: "\x" and two hex digits per byte.
base::Result<std::string> decodeHexBytes(const std::string& text) {
  // The length must be even, as the prefix and each byte take two characters. "\x" alone passes
  // and gives an empty string.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    return base::Fail("unexpected form of stored bytes");
  }
  std::string out((text.size() - 2) / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 + 2 * i]);
    int lo = hexValue(text[3 + 2 * i]);
    if (hi < 0 || lo < 0) return base::Fail("unexpected form of stored bytes");
    // For "\x4869" the text has 6 characters, so out has 2 bytes: 4 * 16 + 8 = 72 is 'H' and 6 *
    // 16 + 9 = 105 is 'i'.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

// Success does not tell whether the file was new; a file already stored under this hash counts as
// stored.
base::Status PutStoredFile(DB& d, const std::string& md5Hash, std::string_view bytes) {
  auto r = exec(d, kInsertStoredFile, md5Hash, static_cast<int64_t>(bytes.size()), Blob{bytes});
  if (!r) return Wrap("storing file", r.error());
  return base::Ok();
}

base::Result<std::optional<int64_t>> StoredFileSize(DB& d, const std::string& md5Hash) {
  auto row = queryRow<int64_t>(
      d, kSelectStoredFileSize, [](Scanner& sc, int64_t& n) { sc(n); }, md5Hash);
  if (!row) return Wrap("reading stored file", row.error());
  return *row;
}

base::Result<std::string> ReadStoredFile(DB& d, const std::string& md5Hash, int64_t offset, int64_t length) {
  // Callers count from 0 and SQL from 1, so offset 0 with length 4 asks for bytes 1 to 4. The
  // casts to integer limit position and length to 32 bits. A slice that runs past the end comes
  // back shorter, but a file that is not stored is an error.
  auto row = queryRow<std::string>(
      d, kSelectStoredFileSlice, [](Scanner& sc, std::string& s) { sc(s); }, offset + 1, length, md5Hash);
  if (!row) return Wrap("reading stored file", row.error());
  if (!*row) return Wrap("reading stored file", base::Error(kNoRows));
  return decodeHexBytes(**row);
}

base::Result<std::optional<LoginFailures>> GetLoginFailures(DB& d, const std::string& key) {
  auto row = queryRow<LoginFailures>(
      d, kSelectLoginFailures, [](Scanner& sc, LoginFailures& f) { sc(f.Failures)(f.LastMillis); }, key);
  if (!row) return Wrap("reading sign-in failures", row.error());
  return *row;
}

base::Result<bool> SwapLoginFailures(DB& d, const std::string& key, const std::optional<LoginFailures>& expected,
                                     const LoginFailures& next) {
  // With no expected record the row is inserted, otherwise it is swapped; either changes nothing
  // if another replica was quicker. Suppose two replicas both read 2 failures and write 3: the
  // first gets true, the second no longer finds 2 and gets false, so it must read again or its
  // attempt goes uncounted.
  auto r = expected ? exec(d, kSwapLoginFailures, next.Failures, next.LastMillis, key, expected->Failures,
                           expected->LastMillis)
                    : exec(d, kInsertLoginFailures, key, next.Failures, next.LastMillis);
  if (!r) return Wrap("recording sign-in attempt", r.error());
  return r->Changes > 0;
}

base::Status ClearLoginFailures(DB& d, const std::string& key) {
  if (auto r = exec(d, kClearLoginFailures, key); !r) return Wrap("clearing sign-in failures", r.error());
  return base::Ok();
}

base::Result<int64_t> DeleteLoginFailuresBefore(DB& d, int64_t millis) {
  auto r = exec(d, kDeleteOldLoginFailures, millis);
  if (!r) return Wrap("forgetting sign-in failures", r.error());
  return r->Changes;
}

// True only when a job was added; false means that one of this kind was already there for the
// document.
base::Result<bool> EnqueueJob(DB& d, const std::string& kind, int64_t pdfID) {
  auto r = exec(d, kInsertJob, kind, pdfID);
  if (!r) return Wrap("adding job", r.error());
  return r->Changes > 0;
}

// May be run again, or by several replicas at once, since jobs that already exist are skipped.
base::Status EnqueueUnfinishedWork(DB& d) {
  if (auto r = exec(d, kInsertUnfinishedExtractions); !r) return Wrap("adding unfinished work", r.error());
  if (auto r = exec(d, kInsertUnfinishedPasses); !r) return Wrap("adding unfinished work", r.error());
  return base::Ok();
}

// Attempts in the result includes this claim: a job that stood at 0 comes back with 1. An empty
// optional means that no job is free, not that none exist.
base::Result<std::optional<Job>> ClaimJob(DB& d, const std::string& owner, int64_t nowMillis,
                                          int64_t leaseUntilMillis) {
  auto row = queryRow<Job>(
      d, kClaimJob, [](Scanner& sc, Job& j) { sc(j.ID)(j.Kind)(j.PDFID)(j.Attempts); }, owner, leaseUntilMillis,
      nowMillis);
  if (!row) return Wrap("claiming job", row.error());
  return *row;
}

base::Result<std::optional<Job>> ClaimJobFor(DB& d, const std::string& kind, int64_t pdfID, const std::string& owner,
                                             int64_t nowMillis, int64_t leaseUntilMillis) {
  // The values follow the placeholders, with the current time last, not the order of the
  // parameters.
  auto row = queryRow<Job>(
      d, kClaimJobFor, [](Scanner& sc, Job& j) { sc(j.ID)(j.Kind)(j.PDFID)(j.Attempts); }, owner, leaseUntilMillis,
      kind, pdfID, nowMillis);
  if (!row) return Wrap("claiming job", row.error());
  return *row;
}

// False means that the lease now belongs to someone else or the job is gone, so the caller should
// stop working on it. A lease that has run out but was not claimed by another can still be
// renewed.
base::Result<bool> RenewJob(DB& d, int64_t jobID, const std::string& owner, int64_t leaseUntilMillis) {
  auto r = exec(d, kRenewJob, leaseUntilMillis, jobID, owner);
  if (!r) return Wrap("renewing job lease", r.error());
  return r->Changes > 0;
}

// A job that has passed to another owner stays in the table, and the call still succeeds.
base::Status FinishJob(DB& d, int64_t jobID, const std::string& owner) {
  if (auto r = exec(d, kFinishJob, jobID, owner); !r) return Wrap("finishing job", r.error());
  return base::Ok();
}

// Covers every job, including those being worked on: with the owner gone, their RenewJob returns
// false and FinishJob deletes nothing. Attempts are kept.
base::Status ReleaseAllLeases(DB& d) {
  if (auto r = exec(d, kReleaseLeases); !r) return Wrap("releasing job leases", r.error());
  return base::Ok();
}

}  // namespace db
