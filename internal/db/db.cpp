#include "db/db.h"

#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/statement.h"

namespace db {

namespace {

constexpr const char* kDatabaseClosed = "sql: database is closed";

}  // namespace

DB::DB(Engine engine, Opener open, int maxOpen) : engine_(engine), opener_(std::move(open)), maxOpen_(maxOpen) {}

DB::~DB() {
  companion_.reset();
  Close();
}

DB::Conn::Conn(DB* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}

DB::Conn::Conn(Conn&& o) noexcept = default;

DB::Conn::~Conn() {
  if (conn_ != nullptr) pool_->release(std::move(conn_));
}

base::Result<DB::Conn> DB::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Fail(kDatabaseClosed);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Conn(this, std::move(conn));
    }
    if (open_ < maxOpen_) {
      ++open_;
      lock.unlock();
      auto conn = opener_(*this);
      if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return std::unexpected(conn.error());
      }
      return Conn(this, std::move(*conn));
    }
    cv_.wait(lock);
  }
}

void DB::NoteDocumentWritten(int64_t id) {
  if (id < 0) {
    allVersion_.fetch_add(1);
  } else {
    versions_[static_cast<size_t>(id) % kVersionStripes].fetch_add(1);
  }
}

uint64_t DB::DocumentVersion(int64_t id) const {
  // Another replica may have written anything since the last read.
  if (engine_ != Engine::SQLite && !writesHeard_.load()) return allVersion_.fetch_add(1) + 1;
  uint64_t stripe = versions_[static_cast<size_t>(id < 0 ? -id : id) % kVersionStripes].load();
  return allVersion_.load() + stripe;
}

void DB::release(std::unique_ptr<Connection> conn) {
  conn->Released();
  std::unique_lock lock(mu_);
  if (closed_) {
    --open_;
    lock.unlock();
    conn.reset();  // closed outside the lock: closing may wait on the server
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

void DB::Close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    closing.swap(idle_);
  }
  cv_.notify_all();
  closing.clear();  // closed outside the lock
}

int DB::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::string SessionDigest(const std::string& token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool IsPostgresTarget(const std::string& target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://") ||
         target.find('=') != std::string::npos;
}

base::Result<std::shared_ptr<DB>> InitDB(const std::string& dbPath) {
  // Connections open on first use, so a file that cannot be opened shows up
  // at the first statement rather than here.
  auto d = std::make_shared<DB>(Engine::SQLite, SQLiteOpener(dbPath), DB::kMaxOpenConns);
  if (auto st = MigrateSQLite(*d); !st) return std::unexpected(st.error());
  return d;
}


base::Result<std::shared_ptr<DB>> Open(const std::string& target) {
  if (!IsPostgresTarget(target)) return InitDB(target);
  auto d = std::make_shared<DB>(Engine::Postgres, PostgresOpener(target), DB::kMaxOpenConns);
  if (auto st = MigratePostgres(*d); !st) return std::unexpected(st.error());
  d->Attach(ListenForDocumentWrites(*d, target));
  return d;
}

}  // namespace db
