/*
 * Checks the Database store and its module helpers against real SQLite files. Each DatabaseTest
 * case gets a fresh data folder holding one store, and a second raw connection to the same file
 * reads back what the store wrote or plants rows the store did not write. The cases cover UTC time
 * text, JSON decoding, schema creation, recovery from damaged or locked files, backup, devices,
 * the event log's limit, truncation and pruning, settings, the append-only ledgers and the
 * delivery queue counts. Small helpers check the shape of time text and damaged-file names without
 * regular expressions.
 */
#include "db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  // Two random numbers in the name make a clash with another run unlikely; create_directories does
  // not fail if the folder already exists.
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("zandrel-db-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  // Errors are collected instead of thrown, so a failed removal never throws from the destructor.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copying is deleted, so exactly one object removes the folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  // trunc replaces any earlier content, so a rewrite never leaves old bytes past the new end.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when `text` has the shape of `mask`, where '9' stands for any decimal digit.
bool HasShape(std::string_view text, std::string_view mask) {
  if (text.size() != mask.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned char cast keeps isdigit defined for bytes above 127.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    // A '9' in the mask accepts any digit, and every other mask character must match itself:
    // "12:34" fits "99:99" but "1a:34" does not.
    if (mask[i] == '9' ? !digit : text[i] != mask[i]) return false;
  }
  return true;
}

bool IsUtcText(std::string_view text) {
  // The two accepted widths are 25 characters without a fraction and 32 with a six-digit fraction.
  return HasShape(text, "9999-99-99T99:99:99+00:00") || HasShape(text, "9999-99-99T99:99:99.999999+00:00");
}

// bridge-corrupt-YYYYMMDD-HHMMSS.db, optionally with -N before .db.
bool IsCorruptName(std::string_view name) {
  constexpr std::string_view prefix = "bridge-corrupt-";
  if (!name.starts_with(prefix) || !name.ends_with(".db")) return false;
  // Takes what lies between the prefix and ".db"; both ends were checked above, so the length
  // cannot go below zero.
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 3);
  // A middle shorter than 15 characters gives a shorter substring, which fails the size check in
  // HasShape.
  if (!HasShape(middle.substr(0, 15), "99999999-999999")) return false;
  // min keeps remove_prefix within the view even when the middle is short.
  middle.remove_prefix(std::min<std::size_t>(15, middle.size()));
  if (middle.empty()) return true;
  // A suffix needs a dash and at least one digit: "-2" passes, while "-" and "-x" fail.
  return middle.size() > 1 && middle[0] == '-' &&
         std::all_of(middle.begin() + 1, middle.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The test fixture: one store in a temporary data folder, verbs for what the tests do to it, and a
// second, independent connection to the same file for looking behind the store's back.
class DatabaseTest : public ::testing::Test {
 protected:
  // dir_ is declared before path_, so the temporary folder exists when path_ is built; the data
  // subfolder is not made here, so opening the store must create it.
  DatabaseTest() : path_(dir_.path() / "data" / "bridge.db") { Reopen(); }

  Database& db() { return *db_; }
  const fs::path& path() const { return path_; }
  fs::path folder() const { return path_.parent_path(); }

  // A new store object on the same file, as after a restart of the service.
  void Reopen() {
    // The old store is destroyed before the new one opens the file, so the two never hold the file
    // at once, as in a real restart.
    db_.reset();
    db_ = std::make_unique<Database>(path_);
  }
  void Close() { db_.reset(); }

  // Each call opens a new connection that is independent of the store's.
  sqlite::Connection Raw() const { return sqlite::Connection::open(path_); }

  // Goes through the store's row_count, which refuses names outside the schema.
  std::int64_t Count(std::string_view table) const { return db_->row_count(table); }

  // Returns nullopt when the query yields no row, otherwise the first column of the first row.
  std::optional<std::string> QueryText(const char* sql) const {
    auto connection = Raw();
    auto statement = connection.prepare(sql);
    if (!statement.step()) return std::nullopt;
    return statement.optional_text(0);
  }

  // `count` events written straight into the table in one transaction, much faster than logging
  // them one by one; the store's own count of logged events is not touched.
  void FillEvents(int count) {
    auto connection = Raw();
    // One write transaction covers all rows, so thousands of inserts commit once.
    sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::write);
    auto insert = connection.prepare(
        "INSERT INTO events (timestamp, level, event_type, message) VALUES (?1, 'info', 'test.fill', ?2)");
    for (int i = 0; i < count; ++i) {
      insert.bind_all(utc_now(), "filler " + std::to_string(i));
      insert.run();
      // reset lets the same prepared statement be bound and run again for the next row.
      insert.reset();
    }
    transaction.commit();
  }

  // Adds one weight record and then its delivery row with the given status; the record goes in
  // first because the delivery row refers to it.
  void InsertScaleRecord(sqlite::Connection& connection, int id, const std::string& timestamp,
                         const std::string& status) {
    connection.execute(
        "INSERT INTO electronic_records (id, record_uuid, timestamp_utc, bridge_identifier, device_id, "
        "record_class, raw_response, normalized_json, device_identity_json, configuration_fingerprint, "
        "quality, stable, compliance_status, record_hash) "
        "VALUES (?1, ?2, ?3, 'bridge', 'scale-1', 'weight', 'ST,+1.00 kg', '{}', '{}', 'fp', 'ok', 1, "
        "'accepted', ?4)",
        id, "uuid-" + std::to_string(id), timestamp, "hash-" + std::to_string(id));
    connection.execute("INSERT INTO record_delivery (record_id, status) VALUES (?1, ?2)", id, status);
  }

  // Names in the data folder, sorted, so a .db file comes before its -shm and -wal companions.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> CorruptFiles() const {
    std::vector<std::string> names;
    for (const std::string& name : FolderEntries()) {
      if (name.starts_with("bridge-corrupt-")) names.push_back(name);
    }
    return names;
  }

  // A minimal TCP scale device with a fixed host and port, for the device tests.
  static Device MakeDevice(const std::string& id, const std::string& name) {
    Device device;
    device.id = id;
    device.name = name;
    device.type = DeviceType::scale;
    device.transport = Transport::tcp;
    device.host = "127.0.0.1";
    device.port = 19100;
    return device;
  }

 private:
  TempDir dir_;
  fs::path path_;
  std::unique_ptr<Database> db_;
};

// ---------------------------------------------------------------------------------------------
// Module functions

TEST(UtcTextTest, FormatsFixedTimes) {
  // The rows show how time is printed: a zero fraction is left out entirely, any fraction is six
  // digits (1 µs prints as .000001), and 999 ns past a whole microsecond is dropped rather than
  // rounded. A time 1 µs before the epoch prints as the previous day's last microsecond, so
  // negative times round down, not toward zero.
  const sys_days day = 2026y / July / 28;
  const struct {
    system_clock::time_point time;
    std::string expected;
  } cases[] = {
      {day + 1h + 27s + 501208us, "2026-07-28T01:00:27.501208+00:00"},
      {day + 1h + 27s, "2026-07-28T01:00:27+00:00"},
      {day + 23h + 59min + 59s + 1us, "2026-07-28T23:59:59.000001+00:00"},
      {day + 27s + 500000us + 999ns, "2026-07-28T00:00:27.500000+00:00"},
      {sys_days{2000y / February / 29} + 12h, "2000-02-29T12:00:00+00:00"},
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_text(c.time), c.expected);
}

// Text without a fraction still sorts before text with one in the same second, because '+' comes
// before '.' in ASCII.
TEST(UtcTextTest, NowHasTheStoredShapeAndSortsInTimeOrder) {
  const std::string first = utc_now();
  const std::string second = utc_now();
  EXPECT_TRUE(IsUtcText(first)) << first;
  EXPECT_LE(first, second);
}

// A missing text gives the fallback, "null" decodes to JSON null rather than the fallback, and
// text that does not parse, including an empty string, comes back unchanged as a JSON string.
TEST(DecodeJsonTest, DecodesOrKeepsText) {
  const struct {
    std::optional<std::string> text;
    Json expected;
  } cases[] = {
      {std::nullopt, "fallback"},
      {"null", nullptr},
      {R"({"b":1,"a":[true,null]})", Json{{"b", 1}, {"a", {true, nullptr}}}},
      {"12.5", 12.5},
      {R"("quoted")", "quoted"},
      {"not json", "not json"},
      {"{\"open\":", "{\"open\":"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_json(c.text, "fallback"), c.expected) << c.text.value_or("<null>");
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up, schema and damage recovery

TEST_F(DatabaseTest, FreshStartCreatesTheWholeSchema) {
  // The objects are compared as a set, so their creation order does not matter.
  std::set<std::pair<std::string, std::string>> objects;
  auto connection = Raw();
  auto select = connection.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (select.step()) objects.emplace(select.text(0), select.text(1));

  const std::set<std::pair<std::string, std::string>> expected{
      {"table", "devices"},
      {"table", "events"},
      {"table", "settings"},
      {"table", "audit_records"},
      {"table", "electronic_records"},
      {"table", "record_delivery"},
      {"table", "ledger_anchors"},
      {"index", "idx_events_timestamp"},
      {"index", "idx_events_device"},
      {"index", "idx_audit_time"},
      {"index", "idx_audit_device"},
      {"index", "idx_records_time"},
      {"index", "idx_records_device"},
      {"index", "idx_records_transaction"},
      {"index", "idx_delivery_status"},
      {"trigger", "audit_records_no_update"},
      {"trigger", "audit_records_no_delete"},
      {"trigger", "electronic_records_no_update"},
      {"trigger", "electronic_records_no_delete"},
  };
  EXPECT_EQ(objects, expected);
  EXPECT_EQ(QueryText("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText("PRAGMA user_version"), "0");
}

// There are exactly two ledgers, audit first in iteration order, each with a zero count, a null
// hash and a UTC updated_at.
TEST_F(DatabaseTest, FreshStartHasBothAnchorsEmpty) {
  const Json summary = db().ledger_summary();
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary.begin().key(), "audit");
  for (const char* ledger : {"audit", "scale_records"}) {
    const Json& anchor = summary.at(ledger);
    EXPECT_EQ(anchor.at("record_count"), 0) << ledger;
    EXPECT_TRUE(anchor.at("latest_hash").is_null()) << ledger;
    EXPECT_TRUE(IsUtcText(anchor.at("updated_at").get<std::string>())) << ledger;
  }
}

// These settings apply per connection, so the values read here through Raw are those that
// sqlite::Connection::open applies: foreign keys on, synchronous FULL, trusted_schema off and an
// 8000 ms busy wait.
TEST_F(DatabaseTest, ConnectionsUseTheStoreSettings) {
  EXPECT_EQ(QueryText("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(QueryText("PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(QueryText("PRAGMA trusted_schema"), "0");
  EXPECT_EQ(QueryText("PRAGMA busy_timeout"), "8000");
}

TEST_F(DatabaseTest, ReopenLeavesAnchorsAndDataAsTheyWere) {
  // The anchor is changed behind the store's back; a reopen must read it as it is rather than
  // recreate it, and must not treat the file as damaged.
  Raw().execute("UPDATE ledger_anchors SET record_count = 3, latest_hash = 'abc', updated_at = 'then' "
                "WHERE ledger_name = 'audit'");
  db().set_setting("pairing", Json{{"mode", "paired"}});
  const Json before = db().ledger_summary();

  Reopen();

  EXPECT_EQ(db().ledger_summary(), before);
  EXPECT_EQ(db().ledger_summary()["audit"]["latest_hash"], "abc");
  EXPECT_EQ(db().get_setting("pairing"), (Json{{"mode", "paired"}}));
  EXPECT_TRUE(CorruptFiles().empty());
}

// Ways of ruining the file before a start.
enum class Damage { not_a_database, overwritten_pages };

class DamageRecoveryTest : public DatabaseTest, public ::testing::WithParamInterface<Damage> {
 protected:
  // Leaves a damaged bridge.db (with -wal and -shm companions) for the next start, and returns the
  // bytes of the file and of its -wal.
  std::array<std::string, 2> Ruin(char fill) {
    // The store is closed first, so its connection no longer holds the file while the bytes are
    // changed.
    Close();
    if (GetParam() == Damage::overwritten_pages) {
      // A real database whose pages after the header page are overwritten.
      std::string bytes = ReadFile(path());
      // The file must be longer than one 4096-byte page, or nothing beyond the header page would
      // be overwritten.
      EXPECT_GT(bytes.size(), 4096u);
      std::fill(bytes.begin() + 4096, bytes.end(), fill);
      WriteFile(path(), bytes);
    } else {
      WriteFile(path(), std::string(8192, fill) + "this is not a database");
    }
    // The -wal bytes returned are the ones written here; the -shm bytes are not returned.
    const std::array<std::string, 2> bytes{ReadFile(path()), std::string(4000, fill) + "wal"};
    WriteFile(path().string() + "-wal", bytes[1]);
    WriteFile(path().string() + "-shm", std::string(32768, fill) + "shm");
    return bytes;
  }
};

TEST_P(DamageRecoveryTest, MovesTheDamagedFilesAsideAndStartsEmpty) {
  db().set_setting("pairing", "old");
  const auto first = Ruin('\x5a');

  Reopen();

  const std::vector<std::string> moved = CorruptFiles();
  // A damaged set is the .db and its two companions; sorted names put the .db first, then -shm,
  // then -wal.
  ASSERT_EQ(moved.size(), 3u) << ::testing::PrintToString(FolderEntries());
  const std::string name = moved[0];
  EXPECT_TRUE(IsCorruptName(name)) << name;
  EXPECT_EQ(moved[1], name + "-shm");
  EXPECT_EQ(moved[2], name + "-wal");
  EXPECT_EQ(ReadFile(folder() / name), first[0]);
  EXPECT_EQ(ReadFile(folder() / (name + "-wal")), first[1]);
  // The -shm file is only the engine's index of the log and is rebuilt by any reader; it moves along
  // but its bytes are not compared.

  // The new file is a working, empty store.
  EXPECT_EQ(db().integrity_check(), std::make_pair(true, std::string("ok")));
  // The setting saved before the damage is gone, because the store is new.
  EXPECT_EQ(db().get_setting("pairing"), nullptr);
  EXPECT_EQ(db().ledger_summary()["scale_records"]["record_count"], 0);
  db().log("info", "test.after_recovery", "works");
  // Exactly one event, because the new store started with an empty log.
  EXPECT_EQ(Count("events"), 1);

  // A second recovery, possibly within the same second, keeps the first damaged set intact.
  const auto second = Ruin('\x33');
  Reopen();
  const std::vector<std::string> all = CorruptFiles();
  ASSERT_EQ(all.size(), 6u) << ::testing::PrintToString(all);
  EXPECT_EQ(ReadFile(folder() / name), first[0]);
  EXPECT_EQ(ReadFile(folder() / (name + "-wal")), first[1]);
  int second_sets = 0;
  for (const std::string& entry : all) {
    // The second set is the other .db name; it may carry a -N suffix when it falls in the same
    // second as the first.
    if (entry.ends_with(".db") && entry != name) {
      ++second_sets;
      EXPECT_TRUE(IsCorruptName(entry)) << entry;
      EXPECT_EQ(ReadFile(folder() / entry), second[0]);
      EXPECT_EQ(ReadFile(folder() / (entry + "-wal")), second[1]);
    }
  }
  EXPECT_EQ(second_sets, 1);
  EXPECT_EQ(db().integrity_check().first, true);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamageRecoveryTest,
                         ::testing::Values(Damage::not_a_database, Damage::overwritten_pages));

// With a fixed stamp, each move takes the first name whose .db and companions are all free: the
// plain name first, then -2 because the stray -1 companion blocks -1, then -3.
TEST(MoveDamagedDatabaseTest, NeverReusesATakenName) {
  TempDir dir;
  const fs::path db = dir.path() / "bridge.db";
  const std::string stamp = "20260728-010027";
  // A stray companion alone also takes a name.
  WriteFile(dir.path() / "bridge-corrupt-20260728-010027-1.db-wal", "stray");

  const struct {
    bool with_companions;
    std::string expected;
  } cases[] = {
      {true, "bridge-corrupt-20260728-010027.db"},
      {false, "bridge-corrupt-20260728-010027-2.db"},
      {true, "bridge-corrupt-20260728-010027-3.db"},
  };
  for (const auto& c : cases) {
    WriteFile(db, "damaged for " + c.expected);
    if (c.with_companions) {
      WriteFile(db.string() + "-wal", "wal for " + c.expected);
      WriteFile(db.string() + "-shm", "shm for " + c.expected);
    }
    // move_damaged_database returns the new .db path and moves any -wal and -shm files along with
    // it.
    const fs::path moved = move_damaged_database(db, stamp);
    EXPECT_EQ(moved, dir.path() / c.expected);
    EXPECT_EQ(ReadFile(moved), "damaged for " + c.expected);
    EXPECT_EQ(fs::exists(moved.string() + "-wal"), c.with_companions);
    if (c.with_companions) {
      EXPECT_EQ(ReadFile(moved.string() + "-shm"), "shm for " + c.expected);
    }
    EXPECT_FALSE(fs::exists(db));
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  }
  // The stray companion is never overwritten.
  EXPECT_EQ(ReadFile(dir.path() / "bridge-corrupt-20260728-010027-1.db-wal"), "stray");
}

TEST_F(DatabaseTest, ALockedFileAtStartIsReportedNotMovedAside) {
  db().set_setting("bridge_identifier", "kept");
  Close();
  {
    // Another process that keeps the file locked for longer than the start-up's wait.
    auto holder = Raw();
    // EXCLUSIVE locking mode together with an open write transaction keeps the file locked for the
    // whole scope.
    holder.exec("PRAGMA locking_mode = EXCLUSIVE");
    sqlite::Transaction hold(holder, sqlite::Transaction::Kind::write);
    // The insert makes the transaction take its lock; it is never committed, so "held" is gone
    // after holder leaves scope.
    holder.execute("INSERT INTO settings (key, value, updated_at) VALUES ('held', '1', 'now')");

    try {
      // The open must fail with a busy DatabaseError whose message mentions "locked", and a locked
      // file must not be moved aside as if it were damaged.
      Database blocked(path());
      ADD_FAILURE() << "a locked file was opened";
    } catch (const DatabaseError& error) {
      EXPECT_TRUE(error.busy()) << error.what();
      EXPECT_NE(std::string(error.what()).find("locked"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(CorruptFiles().empty());
  }
  Reopen();
  EXPECT_EQ(db().get_setting("bridge_identifier"), "kept");
  EXPECT_EQ(db().get_setting("held"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// File-level operations

TEST_F(DatabaseTest, IntegrityCheckOfAHealthyFile) {
  EXPECT_EQ(db().integrity_check(), std::make_pair(true, std::string("ok")));
}

// A second backup to the same path, with a stale -wal planted beside the old copy, must give the
// newer content alone.
TEST_F(DatabaseTest, BackupWritesAnOpenableCopyAndReplacesAnOldOne) {
  db().set_setting("compliance_policy", Json{{"enabled", true}});
  // The export folders do not exist yet, so backup must create them.
  const fs::path destination = folder().parent_path() / "export" / "nested" / "copy.db";

  EXPECT_EQ(db().backup(destination), destination);
  db().set_setting("compliance_policy", Json{{"enabled", false}});
  db().log("info", "test.second", "after the first copy");
  WriteFile(destination.string() + "-wal", "stale journal of an older copy");
  EXPECT_EQ(db().backup(destination), destination);

  // create=false makes the open fail rather than create an empty file if the copy is missing.
  auto copy = sqlite::Connection::open(destination, {.create = false});
  auto check = copy.prepare("PRAGMA quick_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok");
  auto value = copy.prepare("SELECT value FROM settings WHERE key = 'compliance_policy'");
  ASSERT_TRUE(value.step());
  EXPECT_EQ(Json::parse(value.text(0)), (Json{{"enabled", false}}));
  auto events = copy.prepare("SELECT count(*) FROM events");
  ASSERT_TRUE(events.step());
  // Exactly one event, the log call made between the two backups.
  EXPECT_EQ(events.integer(0), 1);
}

TEST_F(DatabaseTest, RowCountRefusesNamesOutsideTheSchema) {
  // ledger_anchors has exactly two rows, one per ledger.
  EXPECT_EQ(Count("ledger_anchors"), 2);
  // sqlite_master is not one of the store's tables, and a name carrying SQL is refused the same
  // way, with invalid_argument.
  EXPECT_THROW(Count("sqlite_master"), std::invalid_argument);
  EXPECT_THROW(Count("events; DROP TABLE events"), std::invalid_argument);
}

TEST_F(DatabaseTest, AFailingStatementRollsBackTheWholeOperation) {
  // write runs the lambda in one transaction; the second insert fails on the NOT NULL updated_at,
  // and the first insert must be rolled back with it.
  EXPECT_THROW(db().write([](sqlite::Connection& connection) {
    connection.execute("INSERT INTO settings (key, value, updated_at) VALUES ('first', '1', 'now')");
    connection.execute("INSERT INTO devices (id, payload) VALUES ('x', '{}')");  // updated_at NOT NULL
  }),
               DatabaseError);
  EXPECT_EQ(Count("settings"), 0);
  EXPECT_EQ(Count("devices"), 0);
}

// ---------------------------------------------------------------------------------------------
// Devices

TEST_F(DatabaseTest, SavingTwiceKeepsOneRowAndListsNewestFirst) {
  // save_device returns the device it saved. A second save under the same id replaces the row and
  // its updated_at, and the listing puts the most recently saved device first.
  Device scale = MakeDevice("a1b2c3d4e5f60718", "Scale one");
  EXPECT_EQ(db().save_device(scale), scale);
  db().save_device(MakeDevice("0000000000000002", "Printer"));
  const std::string first_saved_at = QueryText("SELECT updated_at FROM devices WHERE id = 'a1b2c3d4e5f60718'").value();

  scale.name = "Scale one, renamed";
  scale.failure_count = 4;
  db().save_device(scale);

  EXPECT_EQ(Count("devices"), 2);
  const std::vector<Device> devices = db().list_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], scale);
  EXPECT_EQ(devices[1].id, "0000000000000002");
  EXPECT_EQ(db().get_device(scale.id), scale);
  const std::string second_saved_at = QueryText("SELECT updated_at FROM devices WHERE id = 'a1b2c3d4e5f60718'").value();
  EXPECT_LT(first_saved_at, second_saved_at);
  // Saving devices logs no events.
  EXPECT_EQ(Count("events"), 0);
}

// Rows with bad JSON or no name are skipped. Each listing logs one error per skipped row, so two
// listings give 4 events, while get_device returns nullopt without logging.
TEST_F(DatabaseTest, InvalidPayloadsAreSkippedWithOneEventPerListing) {
  db().save_device(MakeDevice("good000000000001", "Good"));
  auto raw = Raw();
  raw.execute("INSERT INTO devices (id, payload, updated_at) VALUES ('broken-json', 'not json', ?1)", utc_now());
  raw.execute(R"(INSERT INTO devices (id, payload, updated_at) VALUES ('no-name', '{"id":"no-name"}', ?1))",
              utc_now());

  for (int listing = 1; listing <= 2; ++listing) {
    const std::vector<Device> devices = db().list_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "good000000000001");
    EXPECT_EQ(Count("events"), 2 * listing);
  }
  for (const Json& event : db().events()) {
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["event_type"], "storage.invalid_device");
    EXPECT_EQ(event["message"], "A saved device record could not be loaded");
    EXPECT_TRUE(event["device_id"].is_null());
    ASSERT_EQ(event["details"].size(), 1u);
    EXPECT_FALSE(event["details"]["error"].get<std::string>().empty());
  }

  EXPECT_EQ(db().get_device("broken-json"), std::nullopt);
  EXPECT_EQ(db().get_device("no-name"), std::nullopt);
  EXPECT_EQ(db().get_device("absent"), std::nullopt);
  EXPECT_EQ(Count("events"), 4);
}

TEST_F(DatabaseTest, DeleteReportsWhetherARowWentAway) {
  db().save_device(MakeDevice("d000000000000001", "Doomed"));
  // delete_device returns true only when a row was actually removed, so a second delete of the
  // same id returns false.
  EXPECT_FALSE(db().delete_device("missing"));
  EXPECT_TRUE(db().delete_device("d000000000000001"));
  EXPECT_FALSE(db().delete_device("d000000000000001"));
  EXPECT_EQ(Count("devices"), 0);
}

// ---------------------------------------------------------------------------------------------
// Event log

TEST_F(DatabaseTest, EventsComeNewestFirstAsObjects) {
  db().log("info", "device.added", "first");
  db().log("warning", "device.status_changed", "second", "dev-7", Json{{"from", "online"}, {"to", "offline"}});
  // A row inserted directly with non-JSON details comes back with the details as plain text, as
  // decode_json does.
  Raw().execute("INSERT INTO events (timestamp, level, event_type, message, details) "
                "VALUES (?1, 'info', 'test.raw', 'third', 'not json')",
                utc_now());

  const Json events = db().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["details"], "not json");
  const Json& second = events[1];
  std::vector<std::string> members;
  for (const auto& member : second.items()) members.push_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"id", "timestamp", "level", "event_type", "device_id", "message",
                                               "details"}));
  // The id is 2 because this was the second event logged.
  EXPECT_EQ(second["id"], 2);
  EXPECT_EQ(second["level"], "warning");
  EXPECT_EQ(second["event_type"], "device.status_changed");
  EXPECT_EQ(second["device_id"], "dev-7");
  EXPECT_EQ(second["message"], "second");
  EXPECT_EQ(second["details"], (Json{{"from", "online"}, {"to", "offline"}}));
  EXPECT_TRUE(IsUtcText(second["timestamp"].get<std::string>()));
  EXPECT_TRUE(events[2]["device_id"].is_null());
  EXPECT_TRUE(events[2]["details"].is_null());
}

// Limits below 1 become 1, limits above 2000 become 2000, and the default is 200; the newest id,
// 2100, always comes first.
TEST_F(DatabaseTest, EventLimitIsForcedIntoRange) {
  FillEvents(2100);
  const struct {
    std::int64_t limit;
    std::size_t expected;
  } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {200, 200}, {2000, 2000}, {2001, 2000}, {5000, 2000}};
  for (const auto& c : cases) {
    const Json events = db().events(c.limit);
    EXPECT_EQ(events.size(), c.expected) << c.limit;
    EXPECT_EQ(events[0]["id"], 2100) << c.limit;
  }
  EXPECT_EQ(db().events().size(), 200u);
}

// Messages are cut by characters, not bytes, and never inside a multi-byte character: 1200
// two-byte characters keep 1000 characters, which is 2000 bytes.
TEST_F(DatabaseTest, MessagesAreCutToTheirFirstThousandCharacters) {
  auto repeat = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  const struct {
    std::string message;
    std::string stored;
  } cases[] = {
      {repeat("a", 1500), repeat("a", 1000)},
      {repeat("a", 1000), repeat("a", 1000)},
      {"short", "short"},
      {repeat("\u00e9", 1200), repeat("\u00e9", 1000)},                             // two bytes each
      {repeat("a", 999) + "\u20ac" + "tail", repeat("a", 999) + "\u20ac"},          // cut after a 3-byte one
      {repeat("\U0001F600", 1001), repeat("\U0001F600", 1000)},                     // four bytes each
  };
  for (const auto& c : cases) {
    db().log("info", "test.long", c.message);
    EXPECT_EQ(db().events(1)[0]["message"], c.stored) << c.message.size();
  }
}

TEST_F(DatabaseTest, DetailsThatCannotBeEncodedAreStillLogged) {
  // "\xff\xfe" is not valid UTF-8, so the details cannot be encoded as JSON; the event is still
  // stored, and its details become one unserializable text member that keeps the readable part.
  db().log("error", "test.bad_details", "logged anyway", std::nullopt, Json{{"raw", "\xff\xfe broken"}});
  const Json details = db().events(1)[0]["details"];
  ASSERT_TRUE(details.contains("unserializable")) << details.dump();
  EXPECT_EQ(details.size(), 1u);
  EXPECT_NE(details["unserializable"].get<std::string>().find("broken"), std::string::npos);
}

TEST_F(DatabaseTest, EveryHundredthEventPrunesToTheNewestTenThousand) {
  // The store counts its own log calls, and the 100th deletes all but the newest 10,000 rows.
  // Filler rows are not counted: 10,000 + 99 = 10,099 rows before the 100th call, and 10,000 after
  // it, with ids 101 to 10,100.
  FillEvents(10'000);
  for (int i = 1; i <= 99; ++i) db().log("info", "test.prune", "event " + std::to_string(i));
  EXPECT_EQ(Count("events"), 10'099);

  db().log("info", "test.prune", "event 100");
  EXPECT_EQ(Count("events"), 10'000);
  EXPECT_EQ(QueryText("SELECT min(id) FROM events"), "101");
  EXPECT_EQ(QueryText("SELECT max(id) FROM events"), "10100");
  EXPECT_EQ(db().events(1)[0]["message"], "event 100");

  // The count belongs to the object: after a restart the next 99 events do not prune.
  Reopen();
  for (int i = 1; i <= 99; ++i) db().log("info", "test.prune", "after restart " + std::to_string(i));
  EXPECT_EQ(Count("events"), 10'099);
  db().log("info", "test.prune", "after restart 100");
  EXPECT_EQ(Count("events"), 10'000);
  EXPECT_EQ(QueryText("SELECT min(id) FROM events"), "201");  // numbers are never reused
}

TEST_F(DatabaseTest, AFailedPruneRollsBackItsAppend) {
  FillEvents(10'000);
  // The trigger makes every delete from events fail, so the prune inside the 100th log call fails.
  Raw().exec("CREATE TRIGGER events_keep BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, 'Events are kept'); END");
  for (int i = 1; i <= 99; ++i) db().log("info", "test.prune", "event " + std::to_string(i));

  try {
    db().log("info", "test.prune", "event 100");
    ADD_FAILURE() << "the prune did not fail";
  } catch (const DatabaseError& error) {
    EXPECT_STREQ(error.what(), "Events are kept");
  }
  // The failed prune also rolls back its own insert, so the count stays at 10,099 and the newest
  // event is still event 99.
  EXPECT_EQ(Count("events"), 10'099);
  EXPECT_EQ(db().events(1)[0]["message"], "event 99");

  // The failed append was not counted, so the next one is the 100th and prunes.
  Raw().exec("DROP TRIGGER events_keep");
  db().log("info", "test.prune", "event 100, again");
  EXPECT_EQ(Count("events"), 10'000);
  EXPECT_EQ(db().events(1)[0]["message"], "event 100, again");
}

// Four threads each log 30 events and set their own setting. No call may fail, all 120 events must
// land, and thread_0 must end at its last value, 29.
TEST_F(DatabaseTest, ConcurrentCallersAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kEach = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          db().log("info", "test.thread", "thread " + std::to_string(t));
          db().set_setting("thread_" + std::to_string(t), i);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count("events"), kThreads * kEach);
  EXPECT_EQ(db().get_setting("thread_0"), kEach - 1);
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST_F(DatabaseTest, PublicSettingsLeaveOutSecretKeys) {
  // Secret names are matched by part of the name and regardless of case: tokenizer is hidden for
  // containing token, and DB_PASSWORD despite its capitals. The answer lists keys in sorted order.
  const struct {
    const char* key;
    bool shown;
  } cases[] = {
      {"pairing", true},           {"compliance_policy", true},   {"bridge_identifier", true},
      {"last_clock_change", true}, {"api_token", false},          {"Private_key", false},
      {"DB_PASSWORD", false},      {"cloudSecret", false},        {"Credentials", false},
      {"tokenizer", false},        {"custom_scale_profiles", true},
  };
  std::vector<std::string> shown;
  for (const auto& c : cases) {
    db().set_setting(c.key, Json{{"key", c.key}});
    if (c.shown) shown.emplace_back(c.key);
  }
  std::sort(shown.begin(), shown.end());

  const Json settings = db().public_settings();
  std::vector<std::string> keys;
  for (const auto& member : settings.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, shown);
  EXPECT_EQ(settings["pairing"]["value"], (Json{{"key", "pairing"}}));
  EXPECT_TRUE(IsUtcText(settings["pairing"]["updated_at"].get<std::string>()));
}

TEST_F(DatabaseTest, SettingsRoundTripAndFallBackToTheDefault) {
  // An absent key gives the default passed in, or null when none is given.
  EXPECT_EQ(db().get_setting("absent"), nullptr);
  EXPECT_EQ(db().get_setting("absent", 7), 7);

  db().set_setting("pairing", Json{{"mode", "unpaired"}});
  db().set_setting("pairing", Json{{"mode", "paired"}, {"attempts", 2}});
  EXPECT_EQ(db().get_setting("pairing"), (Json{{"mode", "paired"}, {"attempts", 2}}));
  // Setting the same key twice replaces the row instead of adding one.
  EXPECT_EQ(Count("settings"), 1);

  Raw().execute("INSERT INTO settings (key, value, updated_at) VALUES ('mangled', '{not json', ?1)", utc_now());
  // A stored value that is not JSON gives the default from get_setting, while public_settings
  // shows the raw text.
  EXPECT_EQ(db().get_setting("mangled", "default"), "default");
  EXPECT_EQ(db().public_settings()["mangled"]["value"], "{not json");
}

// ---------------------------------------------------------------------------------------------
// Ledgers and queue

TEST_F(DatabaseTest, LedgerRowsRefuseChangeAndDeletion) {
  // Triggers reject any update or delete of ledger rows, and their messages reach the caller as
  // the DatabaseError text.
  auto raw = Raw();
  raw.execute("INSERT INTO audit_records (id, timestamp_utc, event_type, actor_type, record_hash) "
              "VALUES (1, ?1, 'bridge.started', 'bridge', 'h1')",
              utc_now());
  InsertScaleRecord(raw, 1, utc_now(), "pending");

  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"UPDATE audit_records SET reason = 'changed'", "Compliance audit records are append-only"},
      {"DELETE FROM audit_records", "Compliance audit records cannot be deleted"},
      {"UPDATE electronic_records SET quality = 'changed'", "Electronic records are immutable"},
      {"DELETE FROM electronic_records", "Electronic records cannot be deleted"},
  };
  for (const auto& c : cases) {
    try {
      db().write([&](sqlite::Connection& connection) { connection.execute(c.sql); });
      ADD_FAILURE() << c.sql;
    } catch (const DatabaseError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_EQ(Count("audit_records"), 1);
  EXPECT_EQ(Count("electronic_records"), 1);
  EXPECT_EQ(QueryText("SELECT reason FROM audit_records"), std::nullopt);
  EXPECT_EQ(QueryText("SELECT quality FROM electronic_records"), "ok");

  // Without its trigger, a record is still held by its delivery row.
  raw.exec("DROP TRIGGER electronic_records_no_delete");
  // The record's delivery row still refers to it, so the delete fails even without the trigger.
  EXPECT_THROW(raw.execute("DELETE FROM electronic_records"), DatabaseError);
  EXPECT_EQ(Count("electronic_records"), 1);
}

TEST_F(DatabaseTest, QueueStatsCountsPerStatus) {
  // An empty queue reports zero counts and a null oldest_pending_at.
  EXPECT_EQ(db().queue_stats(),
            (Json{{"pending", 0}, {"failed", 0}, {"delivered", 0}, {"total", 0}, {"oldest_pending_at", nullptr}}));

  auto raw = Raw();
  InsertScaleRecord(raw, 1, "2026-07-28T01:00:01+00:00", "delivered");
  InsertScaleRecord(raw, 2, "2026-07-28T01:00:02+00:00", "failed");
  InsertScaleRecord(raw, 3, "2026-07-28T01:00:03+00:00", "pending");
  InsertScaleRecord(raw, 4, "2026-07-28T01:00:04+00:00", "pending");
  // oldest_pending_at is taken over records that are not delivered, so the failed record 2 at
  // second :02 counts, not just pending records 3 and 4.
  EXPECT_EQ(db().queue_stats(), (Json{{"pending", 2},
                                      {"failed", 1},
                                      {"delivered", 1},
                                      {"total", 4},
                                      {"oldest_pending_at", "2026-07-28T01:00:02+00:00"}}));

  raw.execute("UPDATE record_delivery SET status = 'delivered'");
  // Once every row is delivered, no undelivered record remains and oldest_pending_at returns to
  // null.
  EXPECT_EQ(db().queue_stats()["oldest_pending_at"], nullptr);
  EXPECT_EQ(db().queue_stats()["delivered"], 4);
}

}  // namespace
}  // namespace zandrel
