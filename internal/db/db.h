// The database: a pool of connections to SQLite (the embedded default) or
// PostgreSQL (shared by any number of replicas), the schema of each, and every
// query of the service. Query functions take the shared handle first and log
// nothing; each has the same meaning on both engines.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/models.h"

namespace db {

enum class Engine { SQLite, Postgres };

class Connection;

// A pool of at most maxOpen connections, safe for concurrent use.
// Connections are opened on demand and kept open for reuse. SQLite
// connections wait up to 10 s on a lock and enforce foreign keys.
class DB {
 public:
  static constexpr int kMaxOpenConns = 25;
  static constexpr int kBusyTimeoutMillis = 10000;

  using Opener = std::function<base::Result<std::unique_ptr<Connection>>(DB&)>;
  DB(Engine engine, Opener open, int maxOpen = kMaxOpenConns);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Engine Kind() const { return engine_; }

  // One leased connection, handed back to the pool on destruction.
  class Conn {
   public:
    Conn(Conn&& o) noexcept;
    Conn& operator=(Conn&&) = delete;
    Conn(const Conn&) = delete;
    ~Conn();
    Connection* get() const { return conn_.get(); }

   private:
    friend class DB;
    Conn(DB* pool, std::unique_ptr<Connection> conn);
    DB* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Takes an idle connection, opens a new one while under the limit, or waits
  // for one to be handed back.
  base::Result<Conn> Acquire();

  // Closes idle connections now and leased ones when they come back; later
  // acquisitions fail.
  void Close();

  // Connections currently open, idle or leased.
  int OpenConnections() const;

  // A number that changes whenever the document's row, or any form-field row,
  // is written. Read before a read of the row: when it is unchanged
  // afterwards, whatever was made from that read is still current (the number
  // moves once as a row is written and again once it is committed). A shared
  // database tells of other replicas' writes as they commit; while that news
  // does not arrive (no listener, or its connection is lost) the number
  // changes at every read, so nothing made from a read is taken as current.
  uint64_t DocumentVersion(int64_t id) const;

  // Engines report the rows they write (a negative id: every document), once
  // as the row is written and again after the commit.
  void NoteDocumentWritten(int64_t id);
  // A shared database reports here whether this process currently hears of
  // every write, its own and other replicas' (PostgreSQL's notifications);
  // while it does, DocumentVersion works as with the embedded one.
  void SetWritesHeard(bool heard) { writesHeard_.store(heard); }
  // Keeps something running beside the pool (the listener for those
  // notifications) for as long as the pool lives; it goes first.
  void Attach(std::shared_ptr<void> companion) { companion_ = std::move(companion); }

 private:
  void release(std::unique_ptr<Connection> conn);

  // Versions by id modulo the stripe count (two documents may share one),
  // plus one for writes that touch any document.
  static constexpr size_t kVersionStripes = 1024;
  std::array<std::atomic<uint64_t>, kVersionStripes> versions_{};
  mutable std::atomic<uint64_t> allVersion_{0};

  const Engine engine_;
  const Opener opener_;
  const int maxOpen_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::atomic<bool> writesHeard_{false};
  // Last: stopped before anything it reports to.
  std::shared_ptr<void> companion_;
};

// Opens the database named by `target` and brings its schema up to date
// (safe on an existing database). A libpq connection string
// ("postgresql://…", "postgres://…" or "key=value …") selects PostgreSQL;
// anything else is the path of an SQLite file, opened in WAL mode.
base::Result<std::shared_ptr<DB>> Open(const std::string& target);
// Whether `target` names a PostgreSQL database.
bool IsPostgresTarget(const std::string& target);

// Opens an SQLite database file: Open for a path.
base::Result<std::shared_ptr<DB>> InitDB(const std::string& dbPath);

// Documents.
base::Result<std::optional<models::PDF>> GetPDFByMD5(DB& d, const std::string& md5Hash);
// The organisation's record of the file: each organisation that adds the same
// bytes has its own (the stored file and its cache are shared).
base::Result<std::optional<models::PDF>> GetOrgPDFByMD5(DB& d, std::optional<int64_t> orgID,
                                                        const std::string& md5Hash);
// Who added a document. A visitor's document that fails is not one of its organisation's
// failures; one that completes is the organisation's like any other. Neither mark (rows stored
// before who added them was kept, or whose console user was removed): the organisation's own.
struct AddedBy {
  std::optional<int64_t> UserID;  // the console user who added it, or last added or retried it
  bool Visitor = false;           // added by a visitor of the public pages
  static AddedBy Staff(int64_t userID) { return {userID, false}; }
  static AddedBy PublicVisitor() { return {std::nullopt, true}; }
};
// The row is inserted in the given status ("pending" unless told otherwise).
base::Result<models::PDF> CreatePDF(DB& d, const std::string& url, const std::string& md5Hash,
                                    std::optional<int64_t> orgID, const std::string& status = "pending",
                                    const AddedBy& by = {});
// Who added the document; an unknown id is the error "pdf not found: <id>".
base::Result<AddedBy> GetPDFAddedBy(DB& d, int64_t id);
// A console user adds a document that exists already: from then on it is theirs.
base::Status ClaimPDF(DB& d, int64_t id, int64_t userID);
base::Status UpdatePDFStatus(DB& d, int64_t id, const std::string& status);
base::Status UpdatePDFLLMStatus(DB& d, int64_t id, const std::string& status);
base::Status UpdatePDFLLMStatusWithError(DB& d, int64_t id, const std::string& status, const std::string& errMsg);
// An unknown id is the error "pdf not found: <id>".
base::Result<models::PDF> GetPDF(DB& d, int64_t id);
base::Result<std::optional<int64_t>> ResolveOrgByDomain(DB& d, const std::string& domain);
// Sets every "pending" document "processing", as a row an older version left
// "pending" reads while its extraction waits; the number changed.
base::Result<int64_t> MarkPendingProcessing(DB& d);
// Sets a "failed" document "processing" again with no attempts counted and its failure cleared,
// in one statement; false when it was not "failed" (another request retried it first). A retry
// by a console user makes the document theirs in the same statement.
base::Result<bool> RetryFailedPDF(DB& d, int64_t id, std::optional<int64_t> byUserID = std::nullopt);
// Extractions of the document started so far.
base::Result<int64_t> ProcessingAttempts(DB& d, int64_t id);
// Counts one more started extraction; written before the extraction runs, so
// that a crash during it is seen at the next start.
base::Status CountProcessingAttempt(DB& d, int64_t id);

// Form fields, custom Markdown and Markdown versions. Lists are absent when
// no row matches.
base::Result<std::optional<std::vector<models::FormField>>> GetFormFields(DB& d, int64_t pdfID);
base::Status UpdateCustomMarkdown(DB& d, int64_t pdfID, const std::string& markdown);
base::Status ClearCustomMarkdown(DB& d, int64_t pdfID);
// Stores the text only when the document has no custom Markdown (NULL or
// empty) at that moment; tells whether it stored.
base::Result<bool> SetCustomMarkdownIfEmpty(DB& d, int64_t pdfID, const std::string& markdown);
// Stores the text only when the custom Markdown is still expected (absent or
// empty expected: still none), in one statement; tells whether it stored.
base::Result<bool> ReplaceCustomMarkdownIf(DB& d, int64_t pdfID, const std::optional<std::string>& expected,
                                           const std::string& markdown);
base::Result<int64_t> CreateMarkdownVersion(DB& d, int64_t pdfID, const std::string& markdown);
base::Result<std::optional<std::vector<models::MarkdownVersion>>> ListMarkdownVersions(DB& d, int64_t pdfID);
base::Result<std::optional<models::MarkdownVersion>> GetMarkdownVersion(DB& d, int64_t versionID);

// Users, sessions and organisations.
base::Result<std::optional<models::User>> GetUserByUsername(DB& d, const std::string& username);
// An unknown id is the error "user not found: <id>"; the hash is not read.
base::Result<models::User> GetUser(DB& d, int64_t id);
base::Result<std::optional<std::vector<models::Org>>> GetUserOrgs(DB& d, int64_t userID);
base::Result<bool> IsUserInOrg(DB& d, int64_t userID, int64_t orgID);
base::Result<models::Session> CreateSession(DB& d, int64_t userID, const std::string& token,
                                            std::chrono::system_clock::duration duration);
// Sessions are given and looked up by their token; the table keeps only its
// SHA-256 digest (SessionDigest).
base::Result<std::optional<models::Session>> GetSessionByToken(DB& d, const std::string& token);
base::Status DeleteSession(DB& d, const std::string& token);
// Ends every session of the user; returns how many there were.
base::Result<int64_t> DeleteUserSessions(DB& d, int64_t userID);
// Removes the sessions whose expiry has passed; returns how many.
base::Result<int64_t> DeleteExpiredSessions(DB& d);
// The lowercase hex SHA-256 of a session token: what the sessions table stores.
std::string SessionDigest(const std::string& token);
// Completed documents of an organisation, newest first; empty, never absent.
base::Result<std::vector<models::AdminPDF>> ListOrgPDFs(DB& d, int64_t orgID);

// One page of an organisation's documents for the console, newest first.
// The organisation's failures are those its staff added (or that were stored before who added
// them was kept); "visitors" lists the failed documents visitors added, which no other view
// holds. Documents that completed or are being read are listed whoever added them.
constexpr std::string_view kVisitorsView = "visitors";
struct PDFPageQuery {
  int64_t OrgID = 0;
  // "completed", "failed", "processing" (with "pending"), "visitors" or "all" (all but visitors' failures)
  std::string Status = "completed";
  std::string Search;  // words that must all appear, in order, in the address
  int64_t Offset = 0;
  int64_t Limit = 50;
};
struct PDFPageItem {
  models::AdminPDF PDF;
  std::string Error;            // why a failed document failed; empty otherwise
  bool AddedByVisitor = false;  // added by a visitor of the public pages
};
struct PDFPage {
  std::vector<PDFPageItem> Items;
  int64_t Total = 0;  // documents matching, over all pages
};
base::Result<PDFPage> ListOrgPDFsPage(DB& d, const PDFPageQuery& q);
// Every document of an organisation in one state (as PDFPageQuery::Status),
// newest first, with what a search reads beside the address: the stored file's
// hash and the start of the custom Markdown (empty when it has none).
struct PDFSearchRow {
  PDFPageItem Item;
  std::string MD5Hash;
  std::string MarkdownStart;
};
base::Result<std::vector<PDFSearchRow>> ListOrgPDFsForSearch(DB& d, int64_t orgID, const std::string& status,
                                                             int64_t markdownChars);
// The newest version of the document holding exactly this text, if any.
base::Result<std::optional<int64_t>> FindMarkdownVersionID(DB& d, int64_t pdfID, const std::string& markdown);
// Sets the document "failed" with the reason, for the console to show.
base::Status FailPDF(DB& d, int64_t pdfID, const std::string& error);

// The corrections made to the boxes found on a printed form's pages, one row per version of a
// document's whole set of edits (JSON, read by the service).
struct BoxEditVersion {
  int64_t ID = 0;
  int64_t PDFID = 0;
  int64_t Version = 0;  // 1, 2, ... per document
  std::string Edits;
  base::Time CreatedAt;
};
// The newest version of the document's box edits; none when it has none.
base::Result<std::optional<BoxEditVersion>> LatestBoxEdits(DB& d, int64_t pdfID);
// Every version of the document's box edits, newest first; empty when it has none.
base::Result<std::vector<BoxEditVersion>> ListBoxEdits(DB& d, int64_t pdfID);
// Stores edits as version after (after + 1) when after is still the newest version (0: none yet),
// in one statement; the new version's row, or none when another edit came first.
base::Result<std::optional<BoxEditVersion>> CreateBoxEdits(DB& d, int64_t pdfID, int64_t after,
                                                           const std::string& edits);

// Provisioning of organisations, domains, users and memberships (the
// command line; the service only reads these tables).
base::Result<int64_t> CreateOrg(DB& d, const std::string& name);
// The organisations of that exact name, at most two (two mean the name is
// ambiguous).
base::Result<std::vector<models::Org>> GetOrgsByName(DB& d, const std::string& name);
// Every organisation, by name.
base::Result<std::vector<models::Org>> ListOrgs(DB& d);
base::Status AddOrgDomain(DB& d, int64_t orgID, const std::string& domain);
// Whether a row was removed.
base::Result<bool> RemoveOrgDomain(DB& d, int64_t orgID, const std::string& domain);
base::Result<std::vector<std::string>> ListOrgDomains(DB& d, int64_t orgID);
base::Result<int64_t> CreateUser(DB& d, const std::string& username, const std::string& passwordHash);
base::Status UpdateUserPassword(DB& d, int64_t userID, const std::string& passwordHash);
// Removes the user with its memberships and sessions.
base::Status DeleteUser(DB& d, int64_t userID);
// Every user by name, without the hash.
base::Result<std::vector<models::User>> ListUsers(DB& d);
base::Status AddUserToOrg(DB& d, int64_t userID, int64_t orgID);

// Prompt overrides and their versions.
// Creates or updates (and activates) the one override of the key
// (organisation, document or none, type); returns its id.
base::Result<int64_t> SavePromptOverride(DB& d, int64_t orgID, std::optional<int64_t> pdfID,
                                         const std::string& promptType, const std::string& content);
base::Status TogglePromptOverride(DB& d, int64_t overrideID, bool active);
base::Result<std::optional<models::PromptOverride>> GetPromptOverride(DB& d, int64_t orgID,
                                                                      std::optional<int64_t> pdfID,
                                                                      const std::string& promptType);
base::Result<std::optional<models::PromptOverride>> GetPromptOverrideByID(DB& d, int64_t overrideID);
base::Result<std::optional<std::vector<models::PromptOverride>>> ListPromptOverridesForOrg(DB& d, int64_t orgID);
base::Status DeletePromptOverride(DB& d, int64_t overrideID);
base::Result<int64_t> CreatePromptVersion(DB& d, int64_t overrideID, const std::string& content);
// Newest first, without their content.
base::Result<std::optional<std::vector<models::PromptVersion>>> ListPromptVersions(DB& d, int64_t overrideID);
// An unknown id is an error.
base::Result<models::PromptVersion> GetPromptVersion(DB& d, int64_t versionID);
// The active override text for a document: its own, else its organisation's,
// else empty (also when the document has no organisation).
base::Result<std::string> ResolvePrompt(DB& d, int64_t pdfID, std::optional<int64_t> orgID,
                                        const std::string& promptType);

// Stored files in a shared database (PostgreSQL only: the embedded engine
// keeps them in the data folder). One row of bytes per content hash, written
// once; a second write of the same hash changes nothing.
base::Status PutStoredFile(DB& d, const std::string& md5Hash, std::string_view bytes);
// The file's size, or absent when the store does not hold it.
base::Result<std::optional<int64_t>> StoredFileSize(DB& d, const std::string& md5Hash);
// Up to `length` bytes from `offset`.
base::Result<std::string> ReadStoredFile(DB& d, const std::string& md5Hash, int64_t offset, int64_t length);

// Failed sign-ins by key (a user name or a client address), shared by replicas.
struct LoginFailures {
  int64_t Failures = 0;
  int64_t LastMillis = 0;  // Unix milliseconds of the latest
};
base::Result<std::optional<LoginFailures>> GetLoginFailures(DB& d, const std::string& key);
// Writes `next` for the key only while it still holds `expected` (nullopt: no
// row yet), in one statement; false when another writer came first.
base::Result<bool> SwapLoginFailures(DB& d, const std::string& key, const std::optional<LoginFailures>& expected,
                                     const LoginFailures& next);
base::Status ClearLoginFailures(DB& d, const std::string& key);
// Forgets counts whose latest failure is before the time; returns how many.
base::Result<int64_t> DeleteLoginFailuresBefore(DB& d, int64_t millis);

// Copying an embedded database, with the stored files of its data folder,
// into an empty shared one: every row of every table with its id, then a
// check that both sides read the same.
struct CopiedTable {
  std::string Table;
  int64_t Rows = 0;
};
struct CopiedFile {
  std::string MD5Hash;
  int64_t Size = 0;
};
// A file documents refer to that the folder lacks; the documents are copied all the same.
struct MissingFile {
  std::string MD5Hash;
  std::vector<int64_t> PDFIDs;
};
struct CopyReport {
  std::vector<CopiedTable> Tables;  // in the order copied
  std::vector<CopiedFile> Files;    // by name
  std::vector<MissingFile> Missing;
  int64_t FileBytes() const;
};
// Copies the SQLite database `from`, and every stored file in filesDir
// (<md5>.pdf), into the PostgreSQL database `to`, then checks the copy
// (VerifyCopy). Refuses a target that holds any row of the copied tables.
// The rows are copied in one transaction: a failure leaves none behind
// (stored files are written first and are harmless to write again).
base::Result<CopyReport> CopyDatabase(DB& from, DB& to, const std::string& filesDir);
// Whether every copied table holds the same rows on both sides and every
// copied file reads back from `to` with the MD5 of its name; the error names
// the first table or file that differs.
base::Status VerifyCopy(DB& from, DB& to, const CopyReport& copied);

// Jobs: work any replica may take, held under a lease while it runs.
struct Job {
  int64_t ID = 0;
  std::string Kind;
  int64_t PDFID = 0;
  int64_t Attempts = 0;  // claims so far, this one included
};
// Adds a job unless the same one is waiting or running; true when added.
base::Result<bool> EnqueueJob(DB& d, const std::string& kind, int64_t pdfID);
// Adds an extraction job for every document still "pending" or "processing"
// and a formatting job for every completed one whose pass is "pending",
// unless one exists: work an older version left unfinished.
base::Status EnqueueUnfinishedWork(DB& d);
// Takes the oldest job nobody holds (or whose holder's lease ran out) for
// `owner` until `leaseUntilMillis` (Unix milliseconds); absent when none.
base::Result<std::optional<Job>> ClaimJob(DB& d, const std::string& owner, int64_t nowMillis, int64_t leaseUntilMillis);
// Takes that one job if nobody holds it (or its holder's lease ran out).
base::Result<std::optional<Job>> ClaimJobFor(DB& d, const std::string& kind, int64_t pdfID, const std::string& owner,
                                             int64_t nowMillis, int64_t leaseUntilMillis);
// Extends the lease; false when the job is no longer this owner's.
base::Result<bool> RenewJob(DB& d, int64_t jobID, const std::string& owner, int64_t leaseUntilMillis);
// Removes a finished job, if the owner still holds it.
base::Status FinishJob(DB& d, int64_t jobID, const std::string& owner);
// Lets go of every lease: the embedded engine's one process, at its start,
// takes back what its previous run held.
base::Status ReleaseAllLeases(DB& d);

}  // namespace db
