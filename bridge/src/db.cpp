/*
 * Runs the bridge's SQLite store. Thin RAII wrappers manage statements, connections and
 * transactions. At start-up, a file that fails the integrity probe is moved aside, then any
 * missing schema objects and ledger anchors are created. Database methods cover devices, the event
 * log, settings, and the ledger and queue summaries. Queries run inside lambdas passed to read()
 * or write(). Rows are turned into JSON or Device values only after the lambda returns. Times are
 * stored as UTC text from utc_text, and JSON is stored as dumped text.
 */
#include "db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <expected>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace zandrel {
namespace {

// How long the start-up probe waits on a locked file. After a timeout the error counts as busy,
// not damage, so start-up fails and the file stays where it is.
constexpr int kProbeBusyTimeoutMs = 3000;
// Event messages are cut to this many code points, not bytes.
constexpr std::size_t kMessageCharacters = 1000;
// Every hundredth append made by this process trims the log to the newest kEventsKept rows, so
// between trims the table can grow past that limit.
constexpr std::uint64_t kPruneEvery = 100;
constexpr std::int64_t kEventsKept = 10'000;
// Upper bound on the rows a single events() call returns.
constexpr std::int64_t kEventsQueryMax = 2000;

// Every table, index and trigger of the file. Created where absent at every start; an existing
// object is left as it is (there is no schema version and no migration).
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  level TEXT NOT NULL,
  event_type TEXT NOT NULL,
  device_id TEXT,
  message TEXT NOT NULL,
  details TEXT
);
CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events (timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_events_device ON events (device_id, id DESC);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_records (
  id INTEGER PRIMARY KEY,
  timestamp_utc TEXT NOT NULL,
  event_type TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  actor_id TEXT,
  device_id TEXT,
  reason TEXT,
  previous_json TEXT,
  new_json TEXT,
  details_json TEXT,
  previous_hash TEXT,
  record_hash TEXT NOT NULL UNIQUE
);
CREATE INDEX IF NOT EXISTS idx_audit_time ON audit_records (timestamp_utc DESC);
CREATE INDEX IF NOT EXISTS idx_audit_device ON audit_records (device_id, id DESC);

CREATE TABLE IF NOT EXISTS electronic_records (
  id INTEGER PRIMARY KEY,
  record_uuid TEXT NOT NULL UNIQUE,
  timestamp_utc TEXT NOT NULL,
  bridge_identifier TEXT NOT NULL,
  device_id TEXT NOT NULL,
  transaction_id TEXT,
  actor_id TEXT,
  record_class TEXT NOT NULL,
  raw_response TEXT NOT NULL,
  normalized_json TEXT NOT NULL,
  device_identity_json TEXT NOT NULL,
  profile_id TEXT,
  profile_version TEXT,
  configuration_fingerprint TEXT NOT NULL,
  quality TEXT NOT NULL,
  stable INTEGER NOT NULL,
  expected_unit TEXT,
  compliance_status TEXT NOT NULL,
  process_context_json TEXT,
  previous_hash TEXT,
  record_hash TEXT NOT NULL UNIQUE
);
CREATE INDEX IF NOT EXISTS idx_records_time ON electronic_records (timestamp_utc DESC);
CREATE INDEX IF NOT EXISTS idx_records_device ON electronic_records (device_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_records_transaction ON electronic_records (transaction_id);

CREATE TABLE IF NOT EXISTS record_delivery (
  record_id INTEGER PRIMARY KEY REFERENCES electronic_records (id) ON DELETE RESTRICT,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_attempt_at TEXT,
  delivered_at TEXT,
  last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_delivery_status ON record_delivery (status, record_id);

CREATE TABLE IF NOT EXISTS ledger_anchors (
  ledger_name TEXT PRIMARY KEY,
  record_count INTEGER NOT NULL,
  latest_hash TEXT,
  updated_at TEXT NOT NULL
);

CREATE TRIGGER IF NOT EXISTS audit_records_no_update BEFORE UPDATE ON audit_records
BEGIN
  SELECT RAISE(ABORT, 'Compliance audit records are append-only');
END;
CREATE TRIGGER IF NOT EXISTS audit_records_no_delete BEFORE DELETE ON audit_records
BEGIN
  SELECT RAISE(ABORT, 'Compliance audit records cannot be deleted');
END;
CREATE TRIGGER IF NOT EXISTS electronic_records_no_update BEFORE UPDATE ON electronic_records
BEGIN
  SELECT RAISE(ABORT, 'Electronic records are immutable');
END;
CREATE TRIGGER IF NOT EXISTS electronic_records_no_delete BEFORE DELETE ON electronic_records
BEGIN
  SELECT RAISE(ABORT, 'Electronic records cannot be deleted');
END;
)sql";

// Fixed count queries for row_count(), so that no name from a caller ever becomes SQL text.
struct TableCount {
  // Compared with the caller's name; sql is the fixed query run when they match.
  std::string_view table;
  const char* sql;
};
constexpr std::array kTableCounts{
    TableCount{"devices", "SELECT count(*) FROM devices"},
    TableCount{"events", "SELECT count(*) FROM events"},
    TableCount{"settings", "SELECT count(*) FROM settings"},
    TableCount{"audit_records", "SELECT count(*) FROM audit_records"},
    TableCount{"electronic_records", "SELECT count(*) FROM electronic_records"},
    TableCount{"record_delivery", "SELECT count(*) FROM record_delivery"},
    TableCount{"ledger_anchors", "SELECT count(*) FROM ledger_anchors"},
};

// Setting keys whose values are never shown outside the store's owner.
constexpr std::array<std::string_view, 5> kSecretWords{"secret", "token", "credential", "password",
                                                       "private"};

// SQLite takes file names as UTF-8, so the path's UTF-8 form is copied byte for byte; the native
// form is wide characters on Windows.
std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// With a handle, the message and extended code come from that connection's last error. Without
// one, as when opening failed before a handle existed, only the generic text for the code is
// available.
DatabaseError engine_error(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  return DatabaseError(message != nullptr ? message : "unknown database error", extended);
}

// The prefix of `text` holding at most `limit` characters (Unicode code points of UTF-8 text).
// Never ends inside a multi-byte sequence.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a sequence and are not counted.
    const bool continuation = (byte & 0xC0U) == 0x80U;
    if (!continuation) {
      // The cut happens at a lead byte. For example, "héllo" with limit 2 counts h and the lead
      // byte of é, skips é's continuation byte, then stops at the first l and returns "hé".
      if (characters == limit) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

// JSON text of event details. Details that cannot be encoded as they are become an object that
// holds their text form, so the event itself is still logged.
std::string details_text(const Json& details) {
  try {
    // Json::dump with default settings throws type_error on strings that are not valid UTF-8. The
    // fallback then goes through dump_json.
    return details.dump();
  } catch (const Json::type_error&) {
    return dump_json(Json{{"unserializable", dump_json(details)}});
  }
}

std::optional<Json> parse_json(const std::string& text) {
  // Without a callback and with exceptions off, bad text yields a discarded value instead of an
  // exception.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool names_secret(std::string_view key) {
  // Only ASCII letters are lowered. For example, "API_Token" becomes "api_token", which contains
  // "token" and is hidden.
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Engine results that show a file to be unusable as a database, as opposed to a file that is merely
// in use (busy, locked) or an environment problem (out of memory, disk full).
bool shows_damage(int code) {
  // Connections open with extended result codes, so the low byte is masked off to compare primary
  // codes.
  switch (code & 0xFF) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_FORMAT:
      return true;
    default:
      // Of the I/O errors, only failed or short reads count as damage; a full disk or a failed
      // write does not move the file.
      return code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ;
  }
}

// Local time (not UTC) as YYYYMMDD-HHMMSS.
std::string local_stamp() {
  // Used only to name a moved-aside file.
  return fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
}

void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  // A rename can fail, for example across file systems. The copy with copy_options::none then
  // throws if the target exists, and the source is removed only after a successful copy.
  std::filesystem::rename(from, to, error);
  if (!error) return;
  // Where a rename is not possible, copy and then remove the source.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none);
  std::filesystem::remove(from);
}

// Appends to the whole name, so bridge.db gives bridge.db-wal; replace_extension would drop ".db".
std::filesystem::path with_suffix(const std::filesystem::path& file, std::string_view suffix) {
  std::filesystem::path result = file;
  result += std::string(suffix);
  return result;
}

struct DeviceRow {
  std::string payload;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors, time, JSON

DatabaseError::DatabaseError(const std::string& message, int code)
    : std::runtime_error(message), code_(code) {}

// Compares only primary codes, so every extended busy or locked code also counts.
bool DatabaseError::busy() const noexcept {
  return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED;
}

std::string utc_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Truncated to microseconds. The date is taken from whole days and the time of day from the
  // remainder.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  const auto fraction = clock.subseconds().count();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // The fraction appears only when non-zero. A whole second ends "12:00:00+00:00", and 250 ms more
  // gives "12:00:00.250000+00:00".
  if (fraction != 0) text += fmt::format(".{:06}", fraction);
  text += "+00:00";
  return text;
}

std::string utc_now() { return utc_text(std::chrono::system_clock::now()); }

// No text gives the default, and valid JSON gives the parsed value. Text that is not JSON comes
// back as a JSON string, so a stored value is never lost.
Json decode_json(const std::optional<std::string>& text, Json default_value) {
  if (!text) return default_value;
  if (auto value = parse_json(*text)) return std::move(*value);
  return Json(*text);
}

std::filesystem::path move_damaged_database(const std::filesystem::path& file, std::string_view stamp) {
  const std::filesystem::path folder = file.parent_path();
  // A name counts as taken if the file or either companion exists, so moving the companions can
  // never overwrite an earlier set.
  const auto taken = [](const std::filesystem::path& candidate) {
    return std::filesystem::exists(candidate) || std::filesystem::exists(with_suffix(candidate, "-wal")) ||
           std::filesystem::exists(with_suffix(candidate, "-shm"));
  };
  std::filesystem::path target = folder / fmt::format("bridge-corrupt-{}.db", stamp);
  // For example, if bridge-corrupt-STAMP.db exists, -1 is tried next, then -2, and so on up to the
  // first free name.
  for (int n = 1; taken(target); ++n) {
    target = folder / fmt::format("bridge-corrupt-{}-{}.db", stamp, n);
  }
  // The main file moves first. The companions follow under the same target name, so the engine
  // pairs them again if the copy is opened.
  move_file(file, target);
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const std::filesystem::path companion = with_suffix(file, suffix);
    if (std::filesystem::exists(companion)) move_file(companion, with_suffix(target, suffix));
  }
  return target;
}

// ---------------------------------------------------------------------------------------------
// Engine wrapper

namespace sqlite {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  // Passing the exact byte length lets the SQL text lack a terminating NUL.
  const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, &tail);
  if (code != SQLITE_OK) {
    // Finalising a null statement is a no-op, so this is harmless when prepare produced nothing.
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    throw engine_error(db_, code);
  }
  // The engine compiles only the first statement; a second one would silently never run.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // Only whitespace and semicolons may follow the first statement; anything else throws before the
  // statement can be used.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    throw DatabaseError("A prepared statement must hold exactly one SQL statement", SQLITE_MISUSE);
  }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

// The source is left with null handles, so its destructor finalises nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The current statement is finalised before the other's handle is taken, so it cannot leak.
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

// Uses the owning connection's message and extended code, so the text describes this statement's
// failure.
void Statement::fail(int code) const { throw engine_error(db_, code); }

Statement& Statement::bind(int index, std::nullptr_t) {
  if (const int code = sqlite3_bind_null(statement_, index); code != SQLITE_OK) fail(code);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (const int code = sqlite3_bind_double(statement_, index, value); code != SQLITE_OK) fail(code);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes the engine copy the text, so the view may end right after the bind
  // returns.
  const int code = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (code != SQLITE_OK) fail(code);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}

Statement& Statement::bind_integer(int index, std::int64_t value) {
  if (const int code = sqlite3_bind_int64(statement_, index, value); code != SQLITE_OK) fail(code);
  return *this;
}

// Returns true for each result row and false when done; every other result code throws through
// fail.
bool Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(code);
}

void Statement::run() {
  while (step()) {
  }
}

// Also clears bindings, so parameters not bound again read as NULL on the next run.
void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

// A NULL column reads as an empty string; optional_text tells the two apart.
std::string Statement::text(int column) const {
  const unsigned char* data = sqlite3_column_text(statement_, column);
  if (data == nullptr) return {};
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

Connection Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off the engine's own per-connection locking, so one connection must never be
  // used by two threads at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  const int code = sqlite3_open_v2(path_text(path).c_str(), &db, flags, nullptr);
  Connection connection(db);  // closes the handle on every path below
  // The Connection is built first so that a handle returned with a failed open is still closed
  // when the throw unwinds.
  if (code != SQLITE_OK) throw engine_error(db, code);
  if (!options.checkpoint_on_close) {
    // With this option set, closing leaves the write-ahead log as it is instead of folding it into
    // the main file.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  // Safe forms: defensive mode refuses SQL that could corrupt the file on purpose (writable_schema,
  // direct writes to shadow tables), and an untrusted schema keeps triggers and views from calling
  // functions with side effects.
  if (const int config = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr); config != SQLITE_OK) {
    throw engine_error(db, config);
  }
  // foreign_keys is a per-connection setting and must be on for the ON DELETE RESTRICT rule of
  // record_delivery to apply. synchronous FULL syncs the log at every commit.
  connection.exec(
      "PRAGMA trusted_schema = OFF;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA synchronous = FULL;");
  return connection;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::exec(const char* sql) {
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) throw engine_error(db_, code);
}

int Connection::changes() const { return sqlite3_changes(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// The engine leaves autocommit mode while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  // BEGIN IMMEDIATE takes the write lock at once, so a conflict shows up here rather than at the
  // first write inside the transaction.
  connection_.exec(kind == Kind::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  // The engine may already have rolled back on its own after some errors (disk full, for example).
  if (open_ && connection_.in_transaction()) {
    sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  connection_.exec("COMMIT");
  // open_ is cleared only after COMMIT succeeds, so a failed commit is still rolled back by the
  // destructor.
  open_ = false;
}

}  // namespace sqlite

// ---------------------------------------------------------------------------------------------
// Start-up

Database::Database(std::filesystem::path path) : path_(std::move(path)) {
  if (const auto folder = path_.parent_path(); !folder.empty()) {
    // A bare file name has no parent, so no folder is created.
    std::filesystem::create_directories(folder);
  }
  std::lock_guard lock(mutex_);
  // Recovery must come before schema creation. Otherwise a damaged file would be opened and
  // written first, or a fresh schema would be added to a file about to move.
  recover_if_damaged();
  create_schema();
}

void Database::recover_if_damaged() {
  // A missing file is left for create_schema to create.
  if (!std::filesystem::exists(path_)) return;
  bool damaged = false;
  try {
    // A damaged file's write-ahead log must survive the probe as it is.
    auto probe = sqlite::Connection::open(
        path_, {.busy_timeout_ms = kProbeBusyTimeoutMs, .create = false, .checkpoint_on_close = false});
    auto check = probe.prepare("PRAGMA quick_check");
    // No result row, or any answer other than "ok", counts as damage.
    damaged = !check.step() || check.text(0) != "ok";
  } catch (const DatabaseError& error) {
    if (!shows_damage(error.code())) {
      // Busy or locked after the wait, or a problem of the environment: the file may be healthy,
      // and moving it aside would restart both ledgers. Start-up fails instead.
      throw DatabaseError(fmt::format("Could not check {}: {}", path_text(path_), error.what()), error.code());
    }
    // Only codes that shows_damage accepts reach this point, such as "not a database" or
    // corruption.
    damaged = true;
  }
  // The probe connection is closed here, before the file moves.
  if (damaged) move_damaged_database(path_, local_stamp());
}

void Database::create_schema() {
  auto connection = sqlite::Connection::open(path_);
  // The journal mode cannot change inside a transaction; once set it is a property of the file.
  connection.prepare("PRAGMA journal_mode = WAL").run();
  // The schema and anchors go in one write transaction, so a failure leaves none of them half
  // created.
  sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::write);
  connection.exec(kSchema);
  const std::string now = utc_now();
  // INSERT OR IGNORE keeps existing anchor rows, so a restart never resets a ledger's count or
  // latest hash.
  for (std::string_view ledger : {"audit", "scale_records"}) {
    connection.execute(
        "INSERT OR IGNORE INTO ledger_anchors (ledger_name, record_count, latest_hash, updated_at) "
        "VALUES (?1, 0, NULL, ?2)",
        ledger, now);
  }
  transaction.commit();
}

// ---------------------------------------------------------------------------------------------
// File-level operations

std::pair<bool, std::string> Database::integrity_check() const {
  // Never throws: every failure becomes false, together with its message.
  try {
    std::optional<std::string> message = read([](sqlite::Connection& connection) -> std::optional<std::string> {
      auto check = connection.prepare("PRAGMA quick_check");
      if (!check.step()) return std::nullopt;
      return check.text(0);
    });
    // quick_check with no result row is reported as a failure, not as ok.
    if (!message) return {false, "No result"};
    return {*message == "ok", *message};
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
}

std::filesystem::path Database::backup(const std::filesystem::path& destination) const {
  if (const auto folder = destination.parent_path(); !folder.empty()) {
    std::filesystem::create_directories(folder);
  }
  std::lock_guard lock(mutex_);
  // equivalent() is called only when the destination exists, since it fails on a missing file.
  if (std::filesystem::exists(destination) && std::filesystem::equivalent(destination, path_)) {
    throw DatabaseError("A backup cannot replace the database it copies", 0);
  }
  // A stale journal left beside an old copy would be applied to the new one; start from nothing.
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(with_suffix(destination, suffix));
  }
  auto source = sqlite::Connection::open(path_);
  // The destination is opened, and created, as a new empty database after the old files were
  // removed.
  auto target = sqlite::Connection::open(destination);
  sqlite3_backup* copy = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (copy == nullptr) throw engine_error(target.handle(), sqlite3_errcode(target.handle()));
  // All pages in one step, so that the copy is one consistent snapshot.
  const int stepped = sqlite3_backup_step(copy, -1);
  // finish is always called before any throw, so the backup object is released on every path.
  const int finished = sqlite3_backup_finish(copy);
  // A step result other than DONE means not every page was copied.
  if (stepped != SQLITE_DONE) throw engine_error(target.handle(), stepped);
  if (finished != SQLITE_OK) throw engine_error(target.handle(), finished);
  return destination;
}

std::int64_t Database::row_count(std::string_view table) const {
  for (const TableCount& entry : kTableCounts) {
    // Only the seven names in kTableCounts are accepted, and the name itself never becomes SQL
    // text.
    if (entry.table != table) continue;
    return read([&](sqlite::Connection& connection) {
      auto count = connection.prepare(entry.sql);
      count.step();
      return count.integer(0);
    });
  }
  // Any other name is a caller error and throws invalid_argument.
  throw std::invalid_argument(fmt::format("Not a table of the store: {}", table));
}

// ---------------------------------------------------------------------------------------------
// Devices

std::vector<Device> Database::list_devices() {
  // Rows are read first and parsed afterwards, outside the read lambda.
  const std::vector<std::string> payloads = read([](sqlite::Connection& connection) {
    std::vector<std::string> rows;
    auto select = connection.prepare("SELECT payload FROM devices ORDER BY updated_at DESC, id");
    while (select.step()) rows.push_back(select.text(0));
    return rows;
  });

  std::vector<Device> devices;
  std::vector<std::string> failures;
  for (const std::string& payload : payloads) {
    auto device = [&]() -> std::expected<Device, std::string> {
      Json value;
      try {
        value = Json::parse(payload);
      } catch (const Json::exception& error) {
        return std::unexpected(std::string(error.what()));
      }
      // A row whose JSON is valid but does not form a Device adds device_from_json's error text.
      return device_from_json(value);
    }();
    if (device) {
      devices.push_back(std::move(*device));
    } else {
      failures.push_back(std::move(device.error()));
    }
  }
  // Each unreadable row is skipped and logged as its own error event. This happens only after the
  // read has finished, so listing still returns every good device.
  for (const std::string& failure : failures) {
    log("error", "storage.invalid_device", "A saved device record could not be loaded", std::nullopt,
        Json{{"error", failure}});
  }
  return devices;
}

std::optional<Device> Database::get_device(std::string_view device_id) const {
  const std::optional<std::string> payload = read([&](sqlite::Connection& connection) -> std::optional<std::string> {
    auto select = connection.prepare("SELECT payload FROM devices WHERE id = ?1");
    select.bind(1, device_id);
    // An unknown id gives nullopt.
    if (!select.step()) return std::nullopt;
    return select.text(0);
  });
  if (!payload) return std::nullopt;
  const std::optional<Json> value = parse_json(*payload);
  // Unlike list_devices, a stored row that cannot be read logs nothing and reads as absent.
  if (!value) return std::nullopt;
  auto device = device_from_json(*value);
  if (!device) return std::nullopt;
  return std::move(*device);
}

Device Database::save_device(const Device& device) {
  const std::string payload = dump_json(device_json(device));
  write([&](sqlite::Connection& connection) {
    // An upsert on id: the first save inserts, and later saves replace the payload and stamp a new
    // updated_at.
    connection.execute(
        "INSERT INTO devices (id, payload, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (id) DO UPDATE SET payload = excluded.payload, updated_at = excluded.updated_at",
        device.id, payload, utc_now());
  });
  // The device is returned as given; updated_at exists only in the row.
  return device;
}

bool Database::delete_device(std::string_view device_id) {
  return write([&](sqlite::Connection& connection) {
    // True only when a row was removed, so an unknown id gives false.
    return connection.execute("DELETE FROM devices WHERE id = ?1", device_id) > 0;
  });
}

// ---------------------------------------------------------------------------------------------
// Event log

void Database::log(std::string_view level, std::string_view event_type, std::string_view message,
                   const std::optional<std::string>& device_id, const Json& details) {
  std::optional<std::string> encoded;
  // Null details are stored as SQL NULL, not as the text "null".
  if (!details.is_null()) encoded = details_text(details);
  const std::string_view cut = first_characters(message, kMessageCharacters);

  // events_logged_ is read and updated under mutex_, so concurrent appends each get their own
  // count.
  std::lock_guard lock(mutex_);
  const std::uint64_t count = events_logged_ + 1;
  write([&](sqlite::Connection& connection) {
    connection.execute(
        "INSERT INTO events (timestamp, level, event_type, device_id, message, details) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        utc_now(), level, event_type, device_id, cut, encoded);
    // The prune runs inside the same transaction as the insert. For example, with ids 1 to 10,100,
    // offset 10,000 finds id 100 and ids 1 to 100 go. With 10,000 rows or fewer the subquery is
    // NULL and nothing is deleted.
    if (count % kPruneEvery == 0) {
      connection.execute(
          "DELETE FROM events WHERE id <= (SELECT id FROM events ORDER BY id DESC LIMIT 1 OFFSET ?1)",
          kEventsKept);
    }
  });
  // Counted only once committed, so a failed append does not shift the pruning rhythm.
  events_logged_ = count;
}

Json Database::events(std::int64_t limit) const {
  struct Row {
    std::int64_t id;
    std::string timestamp, level, event_type;
    std::optional<std::string> device_id;
    std::string message;
    std::optional<std::string> details;
  };
  // For example, 0 or a negative limit gives 1, and 5000 gives 2000.
  const std::int64_t bounded = std::clamp<std::int64_t>(limit, 1, kEventsQueryMax);
  const std::vector<Row> rows = read([&](sqlite::Connection& connection) {
    std::vector<Row> result;
    auto select = connection.prepare(
        "SELECT id, timestamp, level, event_type, device_id, message, details "
        "FROM events ORDER BY id DESC LIMIT ?1");
    select.bind(1, bounded);
    while (select.step()) {
      // device_id and details may be NULL; every other column is NOT NULL in the schema.
      result.push_back(Row{select.integer(0), select.text(1), select.text(2), select.text(3),
                           select.optional_text(4), select.text(5), select.optional_text(6)});
    }
    return result;
  });

  Json list = Json::array();
  for (const Row& row : rows) {
    // Newest first. Details come back as parsed JSON, or as a JSON string when the stored text is
    // not valid JSON.
    list.push_back(Json{{"id", row.id},
                        {"timestamp", row.timestamp},
                        {"level", row.level},
                        {"event_type", row.event_type},
                        {"device_id", row.device_id ? Json(*row.device_id) : Json(nullptr)},
                        {"message", row.message},
                        {"details", decode_json(row.details, nullptr)}});
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Settings

void Database::set_setting(std::string_view key, const Json& value) {
  // The value is stored as dumped JSON text; saving a key again replaces its value and updated_at.
  const std::string text = dump_json(value);
  write([&](sqlite::Connection& connection) {
    connection.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, text, utc_now());
  });
}

Json Database::get_setting(std::string_view key, Json default_value) const {
  const std::optional<std::string> text = read([&](sqlite::Connection& connection) -> std::optional<std::string> {
    auto select = connection.prepare("SELECT value FROM settings WHERE key = ?1");
    select.bind(1, key);
    if (!select.step()) return std::nullopt;
    return select.text(0);
  });
  // A missing key and unparsable stored text both give the default, so callers cannot tell them
  // apart.
  if (!text) return default_value;
  if (auto value = parse_json(*text)) return std::move(*value);
  return default_value;
}

Json Database::public_settings() const {
  struct Row {
    std::string key, value, updated_at;
  };
  const std::vector<Row> rows = read([](sqlite::Connection& connection) {
    std::vector<Row> result;
    auto select = connection.prepare("SELECT key, value, updated_at FROM settings ORDER BY key");
    while (select.step()) result.push_back(Row{select.text(0), select.text(1), select.text(2)});
    return result;
  });

  Json settings = Json::object();
  for (const Row& row : rows) {
    // Keys that name a secret are left out entirely, not masked.
    if (names_secret(row.key)) continue;
    settings[row.key] = Json{{"value", decode_json(row.value, nullptr)}, {"updated_at", row.updated_at}};
  }
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Ledger and queue summaries

Json Database::ledger_summary() const {
  // Keyed by ledger name. create_schema seeds "audit" and "scale_records", so both appear even
  // before any record is written.
  return read([](sqlite::Connection& connection) {
    Json summary = Json::object();
    auto select = connection.prepare(
        "SELECT ledger_name, record_count, latest_hash, updated_at FROM ledger_anchors ORDER BY ledger_name");
    while (select.step()) {
      const std::optional<std::string> latest = select.optional_text(2);
      summary[select.text(0)] = Json{{"record_count", select.integer(1)},
                                     {"latest_hash", latest ? Json(*latest) : Json(nullptr)},
                                     {"updated_at", select.text(3)}};
    }
    return summary;
  });
}

Json Database::queue_stats() const {
  return read([](sqlite::Connection& connection) {
    std::int64_t pending = 0;
    std::int64_t failed = 0;
    std::int64_t delivered = 0;
    std::int64_t total = 0;
    auto counts = connection.prepare("SELECT status, count(*) FROM record_delivery GROUP BY status");
    while (counts.step()) {
      const std::string status = counts.text(0);
      const std::int64_t count = counts.integer(1);
      // total counts every status, including any status other than the three named, so it can
      // exceed their sum.
      total += count;
      if (status == "pending") pending = count;
      if (status == "failed") failed = count;
      if (status == "delivered") delivered = count;
    }
    // The oldest undelivered record is the one with the lowest id among pending and failed
    // deliveries; with none, the answer holds null.
    auto oldest = connection.prepare(
        "SELECT r.timestamp_utc FROM electronic_records AS r "
        "JOIN record_delivery AS d ON d.record_id = r.id "
        "WHERE d.status IN ('pending', 'failed') ORDER BY r.id LIMIT 1");
    const Json oldest_pending_at = oldest.step() ? Json(oldest.text(0)) : Json(nullptr);
    return Json{{"pending", pending},
                {"failed", failed},
                {"delivered", delivered},
                {"total", total},
                {"oldest_pending_at", oldest_pending_at}};
  });
}

}  // namespace zandrel
