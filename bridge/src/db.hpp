#pragma once
// The local store: one SQLite file (bridge.db) with the device registry, the operational event log,
// the settings, the two compliance ledgers and the delivery state of the electronic records.
//
// Threads: every operation of `Database` may be called from any thread. Each one opens its own
// connection, runs as one transaction, and holds the object's reentrant lock for its database work
// only (open, statements, commit); decoding JSON and validating device payloads happen after the
// lock is released. No connection outlives an operation or is shared between threads. Between
// processes only SQLite's file locking applies, with an 8-second busy wait.
//
// Errors: a failing statement rolls back the whole operation and reaches the caller as
// `DatabaseError` with the engine's message, so the text of a trigger's RAISE (for example
// "Compliance audit records are append-only") is the error's what().
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json.hpp"
#include "models.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zandrel {

// A failure reported by the database engine, or by the store about its file.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code);

  // The engine's extended result code (for example SQLITE_BUSY or SQLITE_CONSTRAINT_TRIGGER);
  // 0 when the failure did not come from the engine.
  int code() const noexcept { return code_; }

  // True when another connection held a lock for longer than the busy wait.
  bool busy() const noexcept;

 private:
  int code_;
};

// Current time as the store writes it: UTC, ISO 8601 with "T", six fractional digits and "+00:00",
// e.g. 2026-07-28T01:00:27.501208+00:00. Without the fraction (and its point) when the microseconds
// are zero. Text of this form sorts in time order.
std::string utc_now();

// `time` in the form of utc_now(), truncated to whole microseconds.
std::string utc_text(std::chrono::system_clock::time_point time);

// Decodes a stored JSON column: null gives `default_value`, valid JSON gives its value, and any other
// text is returned unchanged as a JSON string.
Json decode_json(const std::optional<std::string>& text, Json default_value);

// Moves a damaged database file aside as bridge-corrupt-<stamp>.db in its folder, together with its
// -wal and -shm companions where they exist, and returns the new path of the file. When that name
// is taken (a recovery within the same second), "-1", "-2", ... is added before ".db", so that an
// earlier damaged file is never overwritten.
std::filesystem::path move_damaged_database(const std::filesystem::path& file, std::string_view stamp);

namespace sqlite {

inline constexpr int kBusyTimeoutMs = 8000;

struct OpenOptions {
  int busy_timeout_ms = kBusyTimeoutMs;
  // Create the file when it does not exist.
  bool create = true;
  // When false, closing leaves the write-ahead log untouched (no checkpoint, no removal), so that a
  // file under examination keeps its log as it was.
  bool checkpoint_on_close = true;
};

// A prepared statement. Outside values enter only as bound parameters, numbered from 1 ("?1").
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  template <std::integral T>
  Statement& bind(int index, T value) {
    return bind_integer(index, static_cast<std::int64_t>(value));
  }

  // Binds `args` to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  bool step();
  // Runs a statement to its end, ignoring any rows.
  void run();
  // Makes the statement ready to run again, with its parameters cleared.
  void reset();

  // Column access for the current row, columns numbered from 0.
  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  std::string text(int column) const;  // "" for NULL
  std::optional<std::string> optional_text(int column) const;

 private:
  Statement& bind_integer(int index, std::int64_t value);
  [[noreturn]] void fail(int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// One open database connection with the store's settings; closed when destroyed.
class Connection {
 public:
  // Opens (and, with `create`, creates) the file. Every connection gets: the busy wait, foreign
  // keys ON, synchronous FULL, and the engine's safe forms (defensive mode, untrusted schema).
  static Connection open(const std::filesystem::path& path, const OpenOptions& options = {});

  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fixed SQL text of this program, one or more statements. Never pass outside text here.
  void exec(const char* sql);

  Statement prepare(std::string_view sql) { return Statement(db_, sql); }

  // Prepares `sql`, binds `args` to ?1, ?2, ..., runs it, and returns the number of rows changed.
  template <class... Args>
  int execute(std::string_view sql, const Args&... args) {
    Statement statement(db_, sql);
    statement.bind_all(args...);
    statement.run();
    return changes();
  }

  int changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// An open transaction: rolled back when destroyed before commit().
class Transaction {
 public:
  enum class Kind { read, write };

  // A write transaction starts IMMEDIATE: it takes the write lock at once (within the busy wait),
  // before anything is read.
  Transaction(Connection& connection, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace sqlite

class Database {
 public:
  // Creates the file's folder with its parents, moves a damaged file aside, and creates whatever
  // part of the schema is missing. Throws DatabaseError when the file cannot be checked because
  // another connection keeps it locked: a busy file is never taken for a damaged one.
  explicit Database(std::filesystem::path path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // (message == "ok", message) from the engine's quick check; "No result" without a row. Never
  // throws: any error gives (false, its text).
  std::pair<bool, std::string> integrity_check() const;

  // Writes a consistent full copy of the database to `destination` (replacing a file there) and
  // returns `destination`. The destination's folder is created.
  std::filesystem::path backup(const std::filesystem::path& destination) const;

  // Devices, most recently saved first. A stored payload that is not a valid device is left out and
  // logged once per listing as a `storage.invalid_device` event.
  std::vector<Device> list_devices();
  // The device, or none when there is no row or its payload is not a valid device.
  std::optional<Device> get_device(std::string_view device_id) const;
  // Inserts the device or replaces its stored record; returns `device`.
  Device save_device(const Device& device);
  // True when a row was removed.
  bool delete_device(std::string_view device_id);

  // Appends an event-log entry. The message is cut to 1000 characters; `details` null means none.
  // Every 100th call on this object also prunes the log to its newest 10,000 entries.
  void log(std::string_view level, std::string_view event_type, std::string_view message,
           const std::optional<std::string>& device_id = std::nullopt, const Json& details = nullptr);
  // Array of the newest events, highest id first; `limit` is forced into 1..2000.
  Json events(std::int64_t limit = 200) const;

  void set_setting(std::string_view key, const Json& value);
  // The stored value, or `default_value` when there is none or it is not valid JSON.
  Json get_setting(std::string_view key, Json default_value = nullptr) const;
  // Every setting whose key names no secret, as {key: {value, updated_at}}, in key order.
  Json public_settings() const;

  // {ledger_name: {record_count, latest_hash, updated_at}} in ascending ledger name order.
  Json ledger_summary() const;
  // {pending, failed, delivered, total, oldest_pending_at} of the record delivery queue.
  Json queue_stats() const;

  // Number of rows of one of the store's tables (for diagnostics and tests). Throws
  // std::invalid_argument for any other name.
  std::int64_t row_count(std::string_view table) const;

  // Runs `work(connection)` as one transaction under the store's lock and returns its result:
  // committed when `work` returns, rolled back when it throws. For the store's own operations and
  // for tests; keep slow work (hashing, decoding) outside.
  template <class Work>
  auto read(Work&& work) const {
    return transaction(sqlite::Transaction::Kind::read, std::forward<Work>(work));
  }
  template <class Work>
  auto write(Work&& work) {
    return transaction(sqlite::Transaction::Kind::write, std::forward<Work>(work));
  }

 private:
  template <class Work>
  auto transaction(sqlite::Transaction::Kind kind, Work&& work) const
      -> std::invoke_result_t<Work&, sqlite::Connection&> {
    std::lock_guard lock(mutex_);
    sqlite::Connection connection = sqlite::Connection::open(path_);
    sqlite::Transaction transaction(connection, kind);
    if constexpr (std::is_void_v<std::invoke_result_t<Work&, sqlite::Connection&>>) {
      std::invoke(work, connection);
      transaction.commit();
    } else {
      auto result = std::invoke(work, connection);
      transaction.commit();
      return result;
    }
  }

  void recover_if_damaged();
  void create_schema();

  std::filesystem::path path_;
  // Serialises all database work of this object; reentrant so that one operation may call another.
  mutable std::recursive_mutex mutex_;
  // Events logged by this object since it was created; guarded by mutex_. Not stored: pruning runs
  // on the 100th, 200th, ... event of each process.
  std::uint64_t events_logged_ = 0;
};

}  // namespace zandrel
