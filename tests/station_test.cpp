// The production station on SQLite: serial numbers laid into an image, the database's rows
// and sequences, and kavel-isp-cli recording every board against kavel-isp-sim, with the log
// read back through "kavel-isp-cli log --json" and a real JSON parser.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "station/Conninfo.h"
#include "station/Serial.h"
#include "station/Sha256.h"
#include "station/Spool.h"
#include "station/StationDb.h"
#include "station/Stats.h"
#include "tests/support/CliFixture.h"
#include "tests/support/StatsRows.h"

namespace kavel {
namespace {

using station::TSerialFormat;

TEST(Serial, PlacesFormatsAndTheImageTheNumberGoesInto) {
  const struct {
    const char* text;
    bool good;
    std::vector<std::uint8_t> bytesOf1234567;  // the number 1234567 (0x12D687) laid out; {} where it does not fit
  } places[] = {
      {"1FFC", true, {0x00, 0x12, 0xD6, 0x87}},
      {"0x1ffc:le32", true, {0x87, 0xD6, 0x12, 0x00}},
      {"FFFE:be16", true, {}},
      {"10:le16", true, {}},
      {"FFF8:ascii8", true, {'0', '1', '2', '3', '4', '5', '6', '7'}},
      {"FFFA:bytes6", true, {0x00, 0x00, 0x00, 0x12, 0xD6, 0x87}},
      {"FFF8:bytes8", true, {0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0xD6, 0x87}},
      {"0:bytes1", true, {}},
      {"FFFB:bytes6", false, {}},
      {"0:bytes9", false, {}},
      {"0:bytes0", false, {}},
      {"FFFE", false, {}},         // four bytes run past FFFF
      {"FFF9:ascii8", false, {}},
      {"12345", false, {}},
      {"", false, {}},
      {"1FFC:be64", false, {}},
      {"x0:be32", false, {}},
      {"0x", false, {}},
      {"0x12345", false, {}},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.text);
    station::TSerialPlace place;
    const station::TStationStatus parsed = station::ParseSerialPlace(p.text, place);
    EXPECT_EQ(parsed.Ok(), p.good) << parsed.detail;
    if (!p.good) {
      EXPECT_EQ(parsed.kind, station::ssBadPlace);
      continue;
    }
    const auto bytes = station::SerialBytes(1234567, place);
    EXPECT_EQ(bytes.value_or(std::vector<std::uint8_t>{}), p.bytesOf1234567);
    EXPECT_EQ(station::SerialBytes(place.Largest(), place).has_value(), true);
    EXPECT_EQ(station::SerialBytes(place.Largest() + 1, place).has_value(), false);
    // Read back from a board (--serial-keep): the number laid out, and blank as none.
    if (bytes) {
      EXPECT_EQ(station::SerialFromBytes(*bytes, place), 1234567u);
      const char* const label = place.format != TSerialFormat::sfBytes ? "1234567"
                                : place.bytes == 6                      ? "00:00:00:12:D6:87"
                                                                        : "00:00:00:00:00:12:D6:87";
      EXPECT_EQ(station::SerialText(1234567, place), label);
    }
    EXPECT_EQ(station::SerialFromBytes(std::vector<std::uint8_t>(place.Size(), 0xFF), place), std::nullopt);
  }

  THexBinList image;
  image.Add(1, kDataRecord, 0x0000, {1, 2, 3, 4});
  image.Add(2, kDataRecord, 0x1FF8, {5, 6, 7, 8, 9});  // 1FF8-1FFC
  image.Add(3, kEndOfFileRecord, 0, {});
  station::TSerialPlace place;
  ASSERT_TRUE(station::ParseSerialPlace("1FFC", place).Ok());
  const station::TStationStatus taken = station::SerialPlaceFree(image, "fw.hex", place);
  EXPECT_EQ(taken.kind, station::ssImageClash);
  EXPECT_EQ(taken.detail, "fw.hex holds data at 1FF8-1FFC (line 2), where --serial writes the board's number "
                          "(1FFC-1FFF): move the number or leave that space free");
  ASSERT_TRUE(station::ParseSerialPlace("1FFD:be16", place).Ok());
  EXPECT_TRUE(station::SerialPlaceFree(image, "fw.hex", place).Ok());
  THexBinList numbered;
  ASSERT_TRUE(station::WithSerial(image, place, 0xABCD, numbered).Ok());
  ASSERT_EQ(numbered.Count(), 4u);
  EXPECT_EQ(numbered[2], ":021FFD00ABCD6A");  // before the end record
  EXPECT_EQ(numbered[3], THexBinList::kEndRecord);
  EXPECT_EQ(station::WithSerial(image, place, 0x10000, numbered).kind, station::ssImageClash);
}

TEST(Serial, AListIsReadWholeOrRefusedByItsLine) {
  test::TTempDir dir;
  const struct {
    const char* place;
    std::string text;
    std::vector<std::uint64_t> values;  // {} when refused
    const char* says;
  } lists[] = {
      {"0:bytes6", "# MACs\n00:1A:2B:3C:4D:5E\r\n\n  00-1a-2b-3c-4d-5f \n0x001A2B3C4D60\n0x10\n17\n",
       {0x001A2B3C4D5E, 0x001A2B3C4D5F, 0x001A2B3C4D60, 16, 17}, ""},
      {"0:be16", "1\n65536\n", {}, "line 2: 65536 does not fit be16 (at most 65535)"},
      {"0:be32", "5\n0x5\n", {}, "line 2: 0x5 stands twice"},
      {"0:bytes6", "00:1A:2B:3C:4D\n00:1A:2B:3C:4D:\n", {}, "line 2: \"00:1A:2B:3C:4D:\" is no number"},
      {"0:bytes8", "FF:FF:FF:FF:FF:FF:FF:FF\n", {}, "line 1: FF:FF:FF:FF:FF:FF:FF:FF does not fit bytes8"},
      {"0:bytes6", "001A2B3C4D60\n", {}, "line 1: \"001A2B3C4D60\" is no number"},  // no MAC without its colons
      {"0:be32", "# nothing yet\n\n", {}, "holds no numbers"},
      // A file that is no list (one of the system's, named by mistake) is not shown.
      {"0:be32", "root:x:0:0:root:/root:/bin/bash\n", {},
       "line 1 holds no number (decimal, 0x hexadecimal, or bytes such as 00:1A:2B)"},
      {"0:be32", "1\n" + std::string(33, 'a') + "\n", {}, "line 2 holds no number (decimal"},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.text);
    const std::string path = dir.Path() + "/list.txt";
    std::ofstream(path, std::ios::binary) << l.text;
    station::TSerialPlace place;
    ASSERT_TRUE(station::ParseSerialPlace(l.place, place).Ok());
    station::TSerialList list;
    const station::TStationStatus read = station::ReadSerialList(path, place, list);
    EXPECT_EQ(read.Ok(), !l.values.empty()) << read.detail;
    if (read.Ok()) {
      EXPECT_EQ(list.values, l.values);
      EXPECT_EQ(list.SequenceName().size(), 5u + 64u);
    } else {
      EXPECT_EQ(read.kind, station::ssBadPlace);
      EXPECT_NE(read.detail.find("--serial-list " + path + ": " + l.says), std::string::npos) << read.detail;
    }
  }
}

TEST(StationDb, RowsSequencesFiltersAndSchemaOnAnSqliteFile) {
  test::TTempDir dir;
  const std::string file = dir.Path() + "/station.db";
  std::unique_ptr<station::TStationDb> db;
  ASSERT_TRUE(station::OpenStationDb(file, db).Ok());
  const station::TSerialDraw lot{"lot-7", 1000};
  const struct {
    std::string port;
    const station::TSerialDraw* draw;
    std::optional<std::int64_t> serial;  // the number drawn
    std::string workOrder;
  } runs[] = {
      {"COM1", &lot, 1000, ""}, {"COM2", nullptr, std::nullopt, "W-17"}, {"COM1", &lot, 1001, ""}, {"COM2", &lot, 1002, "W-17"},
  };
  // A row begun, and its number drawn as a run draws it once the chip has answered.
  const auto begin = [&db](station::TRunRow& row, const station::TSerialDraw* draw) {
    ASSERT_TRUE(db->Begin(row).Ok());
    std::vector<station::TRunRow*> one{&row};
    if (draw) {
      ASSERT_TRUE(db->Draw(one, *draw).Ok());
    }
  };
  for (const auto& r : runs) {
    station::TRunRow row;
    row.started = "2026-12-08T10:00:00.000Z";
    row.station = "bench";
    row.port = r.port;
    row.command = "program";
    row.operatorName = "ann";
    row.lot = r.workOrder;
    begin(row, r.draw);
    EXPECT_EQ(row.serial, r.serial);
    row.result = "ok";
    row.exitStatus = 0;
    row.deviceId = 0xC2;
    row.seconds = 1.5;
    if (r.draw) row.serial.reset();  // a run that never learnt its number leaves it in its row
    ASSERT_TRUE(db->Finish(row).Ok());
  }
  // A later first moves the sequence on; an earlier one never takes it back.
  station::TRunRow row;
  row.started = "2026-12-09T00:00:00.000Z";
  row.station = "bench";
  row.port = "COM3";
  row.command = "cycle";
  const station::TSerialDraw jump{"lot-7", 5000}, back{"lot-7", 1};
  begin(row, &jump);
  EXPECT_EQ(row.serial, 5000);
  begin(row, &back);
  EXPECT_EQ(row.serial, 5001);
  // Several boards at once: numbered in their order, or, when one row cannot be written (no
  // port), none begun.
  std::vector<station::TRunRow> panel(3, row), broken(2, row);
  ASSERT_TRUE(db->BeginAll(panel).Ok());
  std::vector<station::TRunRow*> drawn{&panel[0], &panel[1], &panel[2]};
  ASSERT_TRUE(db->Draw(drawn, jump).Ok());
  EXPECT_EQ(panel[0].serial, 5002);
  EXPECT_EQ(panel[2].serial, 5004);
  broken[1].port.clear();
  EXPECT_EQ(db->BeginAll(broken).kind, station::ssFailed);
  EXPECT_EQ(broken[0].id, 0);
  begin(row, &jump);
  EXPECT_EQ(row.serial, 5005);

  const struct {
    station::TLogFilter filter;
    std::size_t rows;
  } filters[] = {
      {{"", std::nullopt, "", "", "", "", "", {}}, 10},
      {{"2026-12-08T12:00:00.000Z", std::nullopt, "", "", "", "", "", {}}, 6},
      {{"", 1001, "", "", "", "", "", {}}, 1},
      {{"", std::nullopt, "COM2", "", "", "", "", {}}, 2},
      {{"2026-12-08T00:00:00.000Z", 1002, "COM1", "", "", "", "", {}}, 0},
      {{"", std::nullopt, "", "bench", "ann", "", "", {}}, 4},
      {{"", std::nullopt, "", "", "", "W-17", "", {}}, 2},
      {{"", std::nullopt, "", "other", "", "", "", {}}, 0},
      {{"", std::nullopt, "", "", "", "", "2026-12-08T12:00:00.000Z", {}}, 4},  // --until: before it
      {{"", std::nullopt, "", "", "", "", "", {"ok"}}, 4},                      // --result
      {{"", std::nullopt, "COM1", "", "", "", "", {"refused", "unfinished"}}, 0},
      {{"", std::nullopt, "", "", "", "", "", {"refused", "unfinished"}}, 6},
  };
  for (const auto& f : filters) {
    std::vector<station::TRunRow> rows;
    ASSERT_TRUE(db->List(f.filter, rows).Ok());
    EXPECT_EQ(rows.size(), f.rows) << f.filter.since << " " << f.filter.port;
  }
  // Times as people write them, in Berlin, against a fixed now (2026-12-08 15:30 there).
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::tm local{};
  local.tm_year = 126, local.tm_mon = 11, local.tm_mday = 8, local.tm_hour = 15, local.tm_min = 30, local.tm_isdst = -1;
  const std::time_t now = mktime(&local);
  std::string why;
  const auto at = [&why](int day, int hour, int minute) {  // a local time, as the rows hold it
    return station::UtcFromText(std::to_string(2026) + "-12-" + (day < 10 ? "0" : "") + std::to_string(day) + "T" +
                                    (hour < 10 ? "0" : "") + std::to_string(hour) + ":" + (minute < 10 ? "0" : "") +
                                    std::to_string(minute),
                                why);
  };
  const struct {
    const char* text;
    std::optional<std::string> is;
    std::string says = {};  // why it is none, from its start
  } times[] = {
      {"today", at(8, 0, 0)}, {"yesterday", at(7, 0, 0)}, {"-8h", at(8, 7, 30)}, {"-30m", at(8, 15, 0)},
      {"-2d", at(6, 15, 30)}, {"2026-12-08T09:30", at(8, 9, 30)}, {"2026-12-08t08:30z", "2026-12-08T08:30:00.000Z"},
      {"tomorrow", std::nullopt}, {"-8", std::nullopt}, {"-8x", std::nullopt}, {"-h", std::nullopt}, {"--8h", std::nullopt},
      // The hour the clocks skip in spring does not exist; the one they go back over in autumn exists twice.
      {"2026-03-29T01:59", "2026-03-29T00:59:00.000Z"},
      {"2026-03-29T02:30", std::nullopt, "2026-03-29T02:30 does not exist in local time: the clocks are put forward"},
      {"2026-03-29T03:00", "2026-03-29T01:00:00.000Z"},
      {"2026-10-25T01:59", "2026-10-24T23:59:00.000Z"},
      {"2026-10-25 02:30:15", std::nullopt,
       "2026-10-25 02:30:15 exists twice in local time: the clocks are put back over it; say which in UTC, with Z: "
       "2026-10-25T00:30:15Z or 2026-10-25T01:30:15Z"},
      {"2026-10-25T03:00", "2026-10-25T02:00:00.000Z"},
  };
  for (const auto& t : times) {
    EXPECT_EQ(station::UtcFromText(t.text, why, now), t.is) << t.text;
    EXPECT_TRUE(why.starts_with(t.says) && why.empty() == t.says.empty()) << t.text << ": " << why;
  }
  unsetenv("TZ");
  tzset();

  std::vector<station::TRunRow> rows;
  ASSERT_TRUE(db->List({"", 1000, "", "", "", "", "", {}}, rows).Ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].deviceId, 0xC2);
  EXPECT_EQ(rows[0].result, "ok");
  EXPECT_EQ(rows[0].serialName, "lot-7");
  EXPECT_EQ(rows[0].seconds, 1.5);
  db.reset();

  // Opened again, nothing is made twice; a schema newer than this program's is refused.
  ASSERT_TRUE(station::OpenStationDb(file, db).Ok());
  db.reset();
  ASSERT_EQ(std::system(("sqlite3 " + file + " 'UPDATE kavel_schema SET version = 99'").c_str()), 0);
  const station::TStationStatus newer = station::OpenStationDb(file, db);
  EXPECT_EQ(newer.kind, station::ssFailed);
  EXPECT_NE(newer.detail.find("is of a newer schema: version 99, this program knows 4 at most"), std::string::npos);
  // A log of schema 1 is read as it stands, and brought up by the next run recorded in it.
  const std::string old = dir.Path() + "/old.db";
  std::string v1 = "CREATE TABLE kavel_schema (version INTEGER NOT NULL); INSERT INTO kavel_schema VALUES (1);";
  for (const std::string& step : station::SchemaSteps(0, false)) v1 += step + ";";
  v1 += "INSERT INTO kavel_runs (started, station, port, command, result) VALUES ('2026-01-01T00:00:00.000Z', 'a', "
        "'COM1', 'program', 'ok');";
  // What an older program left: one value handed out by two versions of one list, a counter
  // that ran past 64 bits into a real, a refused image counted as a board.
  v1 += "INSERT INTO kavel_runs (started, station, port, command, result, serial_name, serial) VALUES "
        "('2026-01-01T00:00:01.000Z', 'b', 'COM1', 'program', 'ok', 'list:aa', 6), "
        "('2026-01-01T00:00:02.000Z', 'b', 'COM2', 'program', 'ok', 'list:bb', 6), "
        "('2026-01-01T00:00:03.000Z', 'b', 'COM2', 'program', 'bad_image', NULL, NULL);"
        "INSERT INTO kavel_serials VALUES ('edge', 9223372036854775807.0 + 9);";
  ASSERT_EQ(std::system(("sqlite3 " + old + " \"" + v1 + "\"").c_str()), 0);
  ASSERT_TRUE(station::OpenStationDb(old, db, station::TDbUse::duRead).Ok());
  ASSERT_TRUE(db->List({"", std::nullopt, "", "a", "", "", "", {}}, rows).Ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].lot, "");
  ASSERT_TRUE(station::OpenStationDb(old, db).Ok());
  row.lot = "W-18";
  ASSERT_TRUE(db->Begin(row).Ok());
  ASSERT_TRUE(db->List({"", std::nullopt, "", "", "", "W-18", "", {}}, rows).Ok());
  EXPECT_EQ(rows.size(), 1u);
  const std::vector<std::uint64_t> values{6, 7};
  station::TSerialDraw list{"list:cc"}, edge{"edge"};
  list.values = &values;
  bool spent = false;
  ASSERT_TRUE(db->Spent(list, 6, spent).Ok());
  EXPECT_TRUE(spent);
  std::optional<std::int64_t> next = 0;
  ASSERT_TRUE(db->Peek(edge, next).Ok());
  EXPECT_EQ(next, std::nullopt);
  ASSERT_TRUE(db->List({"", std::nullopt, "", "b", "", "", "", {}}, rows).Ok());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].resultClass, station::TRunRow::kBoard);
  EXPECT_EQ(rows[2].resultClass, station::TRunRow::kStation);
  // Only read: a database with no tables yet holds no runs; one with tables of another's is
  // no station's log.
  const std::string fresh = dir.Path() + "/fresh.db", other = dir.Path() + "/other.db";
  ASSERT_EQ(std::system(("touch " + fresh + " && sqlite3 " + other + " 'CREATE TABLE t (x)'").c_str()), 0);
  ASSERT_TRUE(station::OpenStationDb(fresh, db, station::TDbUse::duRead).Ok());
  ASSERT_TRUE(db->List({}, rows).Ok());
  EXPECT_TRUE(rows.empty());
  EXPECT_NE(station::OpenStationDb(other, db, station::TDbUse::duRead).detail.find("holds no station log"),
            std::string::npos);
  for (const std::string& bad : {dir.Path() + "/no/such/folder.db", std::string("/dev/tty"), dir.Path()}) {
    const station::TStationStatus refused = station::OpenStationDb(bad, db);  // at once: a device is never read
    EXPECT_EQ(refused.kind, station::ssFailed) << bad;
    EXPECT_EQ(refused.detail.rfind("the station database " + bad + " cannot be opened: ", 0), 0u) << refused.detail;
  }
}

// A number is handed out once in its domain: a counter's own, or the one every list of a
// database shares (two versions of one list file); and a source that has none left that fits
// its place, or 64 bits, hands out none instead of a number that wraps.
TEST(StationDb, ANumberIsHandedOutOnceAndNeverPastItsPlaceOr64Bits) {
  test::TTempDir dir;
  std::unique_ptr<station::TStationDb> db;
  ASSERT_TRUE(station::OpenStationDb(dir.Path() + "/station.db", db).Ok());
  const std::vector<std::uint64_t> a{5, 6, 7}, b{6, 7, 8, 9};
  station::TSerialDraw listA{"list:a"}, listB{"list:b"};
  listA.values = &a;
  listB.values = &b;
  const station::TSerialDraw top{"top", INT64_MAX - 2, 1}, be16{"be16", 65534, 1, 65535}, stepped{"stepped", 65530, 10, 65535};
  const std::optional<std::int64_t> none;
  const struct {
    const station::TSerialDraw* draw;
    std::optional<std::int64_t> number;
  } draws[] = {
      {&listA, 5}, {&listB, 6}, {&listB, 7}, {&listA, none},  // A's 6 and 7 went out from B
      {&listB, 8}, {&listB, 9}, {&listB, none},
      {&top, INT64_MAX - 2}, {&top, INT64_MAX - 1}, {&top, none},  // its next would pass 2^63-1
      {&be16, 65534}, {&be16, 65535}, {&be16, none},
      {&stepped, 65530}, {&stepped, none},
  };
  for (const auto& d : draws) {
    SCOPED_TRACE(d.draw->name);
    std::optional<std::int64_t> next;
    ASSERT_TRUE(db->Peek(*d.draw, next).Ok());
    station::TRunRow row;
    row.started = "2026-12-08T10:00:00.000Z", row.station = "bench", row.port = "COM1", row.command = "program";
    ASSERT_TRUE(db->Begin(row).Ok());
    std::vector<station::TRunRow*> one{&row};
    ASSERT_TRUE(db->Draw(one, *d.draw).Ok());
    EXPECT_EQ(row.serial, d.number);
    if (d.draw->values == nullptr) {
      EXPECT_EQ(next, d.number);  // a counter's peek is its draw
    }
  }
  std::vector<station::TRunRow> rows;
  ASSERT_TRUE(db->List({}, rows).Ok());
  std::set<std::int64_t> serials;
  for (const auto& r : rows)
    if (r.serial) {
      EXPECT_TRUE(serials.insert(*r.serial).second) << *r.serial;
    }
  db.reset();
  ASSERT_EQ(std::system(("test \"$(sqlite3 " + dir.Path() + "/station.db 'SELECT DISTINCT typeof(next) FROM kavel_serials')\" = integer").c_str()), 0);
}

// The figures of log --stats: a run still going counts as a board but neither passed nor
// failed, a run the station refused counts apart, a later try of a board seen before (its
// number kept) is no first try, a day or hour is the local one, a failure is counted by its
// kind, and several keys group by every combination.
TEST(StationStats, GroupsCountTheRowsThatEndedAndTheirTimes) {
  const auto row = [](const char* started, const char* port, const char* result, std::optional<double> seconds) {
    station::TRunRow r;
    r.started = started, r.port = port, r.result = result, r.seconds = seconds;
    return r;
  };
  std::vector<station::TRunRow> rows{
      row("2026-12-08T09:00:00.000Z", "COM1", "ok", 10.0), row("2026-12-08T09:01:00.000Z", "COM2", "no_answer", 2.0),
      row("2026-12-07T23:30:00.000Z", "COM1", "ok", 12.0), row("2026-12-08T09:02:00.000Z", "COM1", "unfinished", {}),
      row("2026-12-08T09:03:00.000Z", "COM2", "no_answer", {}), row("2026-12-08T09:04:00.000Z", "COM2", "refused", 4.0),
      row("2026-12-08T09:05:00.000Z", "COM2", "bad_image", 0.0), row("2026-12-08T09:06:00.000Z", "COM1", "ok", 9.0),
  };
  rows[6].resultClass = station::TRunRow::kStation;  // refused before any chip answered
  rows[7].serialKept = true;                         // the first board, tried again
  setenv("TZ", "Asia/Tokyo", 1);  // UTC+9: the row of 23:30 on the 7th was started on the 8th there
  tzset();
  using enum station::TStatsBy;
  const struct {
    std::vector<station::TStatsBy> by;
    std::vector<std::string> keys;
    int boards, passed, failed;
    std::optional<double> yield, average, longest;
    std::map<std::string, int> failures;
    int firstTries, firstPassed, notBoards;
  } groups[] = {
      {{}, {}, 7, 3, 3, 50.0, 7.4, 12.0, {{"no_answer", 2}, {"refused", 1}}, 5, 2, 1},
      {{sbPort}, {"COM1"}, 4, 3, 0, 100.0, 31.0 / 3, 12.0, {}, 2, 2, 0},
      {{sbPort}, {"COM2"}, 3, 0, 3, 0.0, 3.0, 4.0, {{"no_answer", 2}, {"refused", 1}}, 3, 0, 1},
      {{sbDay}, {"2026-12-08"}, 7, 3, 3, 50.0, 7.4, 12.0, {{"no_answer", 2}, {"refused", 1}}, 5, 2, 1},
      {{sbHour}, {"2026-12-08 08:00"}, 1, 1, 0, 100.0, 12.0, 12.0, {}, 1, 1, 0},
      {{sbResult}, {"unfinished"}, 1, 0, 0, std::nullopt, std::nullopt, std::nullopt, {}, 0, 0, 0},
      {{sbResult}, {"bad_image"}, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, {}, 0, 0, 1},
      {{sbPort, sbResult}, {"COM2", "no_answer"}, 2, 0, 2, 0.0, 2.0, 2.0, {{"no_answer", 2}}, 2, 0, 0},
      {{sbResult, sbPort}, {"ok", "COM1"}, 3, 3, 0, 100.0, 31.0 / 3, 12.0, {}, 2, 2, 0},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(testing::PrintToString(g.keys));
    const auto all = station::Stats(rows, g.by);
    const auto it = std::find_if(all.begin(), all.end(), [&g](const auto& x) { return x.keys == g.keys; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(std::tie(it->boards, it->passed, it->failed), std::tie(g.boards, g.passed, g.failed));
    EXPECT_EQ(it->Yield(), g.yield);
    EXPECT_EQ(it->Average(), g.average);
    EXPECT_EQ(it->timed ? std::optional<double>(it->longest) : std::nullopt, g.longest);
    EXPECT_EQ(it->failures, g.failures);
    EXPECT_EQ(std::tie(it->firstTries, it->firstPassed, it->notBoards), std::tie(g.firstTries, g.firstPassed, g.notBoards));
  }
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(station::Stats(rows, {sbDay}).size(), 2u);
  EXPECT_EQ(station::Stats({}, {}).size(), 1u);  // the whole of nothing, said
  EXPECT_EQ(station::LocalDay("yesterday"), "");
  unsetenv("TZ");
  tzset();
}

// The figures the database adds up are those of the rows it lists, whatever the keys, the
// filter and the local time zone.
TEST(StationStats, TheDatabaseAddsUpWhatItsRowsSay) {
  test::TTempDir dir;
  std::unique_ptr<station::TStationDb> db;
  ASSERT_TRUE(station::OpenStationDb(dir.Path() + "/station.db", db).Ok());
  test::ExpectTheDatabaseAddsUp(*db, test::StatsZones(), {"ok", "refused", "bad_image"});
}

// The spool: a row kept for its server is sent whole, byte for byte, and finishes the row only
// when it is still unfinished there: a row the server has finished already (a commit that went
// unconfirmed, but was made) is left as it is. Sent rows leave the spool; another server's stay.
TEST(StationSpool, ARowIsSentWholeAndFinishesItsRowOnlyOnce) {
  test::TTempDir dir;
  const std::string file = dir.Path() + "/station.db", spool = dir.Path() + "/spool.db";
  std::unique_ptr<station::TStationDb> db;
  ASSERT_TRUE(station::OpenStationDb(file, db).Ok());
  std::vector<station::TRunRow> rows(2);
  for (station::TRunRow& r : rows) r.started = "2026-12-08T10:00:00.000Z", r.station = "bench", r.port = "COM1", r.command = "cycle";
  ASSERT_TRUE(db->BeginAll(rows).Ok());
  const std::string odd = "odd - bytes\xff:7:-";  // what the packing itself uses
  station::TRunRow done = rows[1];
  done.result = "ok";
  ASSERT_TRUE(db->Finish(done).Ok());
  for (station::TRunRow r : rows) {
    r.result = "stopped";
    r.reason = odd;
    r.seconds = 1.5;
    ASSERT_TRUE(station::SpoolRow(spool, "postgresql://line:secret@db/p", r).Ok());
  }
  station::TRunRow gone = rows[0];
  gone.id = 99;  // a row the database does not hold (made anew since): it waits, and holds no other up
  ASSERT_TRUE(station::SpoolRow(spool, "postgresql://line:secret@db/p", gone).Ok());
  ASSERT_TRUE(station::SpoolRow(spool, "postgresql://other/p", rows[0]).Ok());
  EXPECT_EQ(test::ReadWholeFile(spool).find("secret"), std::string::npos);  // no password kept
  for (const char* same : {"postgresql://line@db/p", "postgresql://line:x@db/p?password=y&sslmode=require"})
    EXPECT_EQ(station::ServerKey(same).substr(0, 22), "postgresql://line@db/p") << same;
  EXPECT_EQ(station::ServerKey("host=db password='a b' dbname=p"), "host=db dbname=p");
  station::TFlushed flushed;
  const station::TStationStatus sent = station::FlushSpool(spool, "postgresql://line:another@db/p", *db, flushed);
  EXPECT_NE(sent.detail.find("holds no row 99"), std::string::npos) << sent.detail;
  EXPECT_EQ(flushed.sent, 2);
  EXPECT_EQ(flushed.left, 1);
  std::vector<station::TRunRow> listed;
  ASSERT_TRUE(db->List({}, listed).Ok());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].result, "stopped");
  EXPECT_EQ(listed[0].reason, odd);
  EXPECT_EQ(listed[0].seconds, 1.5);
  EXPECT_EQ(listed[1].result, "ok");  // finished before: left alone
  EXPECT_FALSE(station::FlushSpool(spool, "postgresql://line@db/p", *db, flushed).Ok());
  EXPECT_EQ(flushed.sent, 0);
  EXPECT_EQ(flushed.left, 1);
  ASSERT_TRUE(station::FlushSpool(spool, "postgresql://other/p", *db, flushed).Ok());
  EXPECT_EQ(flushed.sent, 1);
}

// A database whose first FinishOnce lets something else run first: another station's flush
// of the same spool, between this flush's reading of the spool and its sending.
class TOvertaken : public station::TStationDb {
 public:
  TOvertaken(station::TStationDb& db, std::function<void()> meanwhile) : m_db(db), m_meanwhile(std::move(meanwhile)) {}
  station::TStationStatus Begin(station::TRunRow& row) override { return m_db.Begin(row); }
  station::TStationStatus BeginAll(std::vector<station::TRunRow>& rows) override { return m_db.BeginAll(rows); }
  station::TStationStatus Draw(std::vector<station::TRunRow*>& rows, const station::TSerialDraw& draw) override {
    return m_db.Draw(rows, draw);
  }
  station::TStationStatus Peek(const station::TSerialDraw& draw, std::optional<std::int64_t>& next) override {
    return m_db.Peek(draw, next);
  }
  station::TStationStatus Spent(const station::TSerialDraw& draw, std::int64_t value, bool& spent) override {
    return m_db.Spent(draw, value, spent);
  }
  station::TStationStatus Finish(const station::TRunRow& row) override { return m_db.Finish(row); }
  station::TStationStatus FinishOnce(const station::TRunRow& row) override {
    if (m_meanwhile) std::exchange(m_meanwhile, nullptr)();
    return m_db.FinishOnce(row);
  }
  station::TStationStatus List(const station::TLogFilter& filter, std::vector<station::TRunRow>& rows) override {
    return m_db.List(filter, rows);
  }
  station::TStationStatus Stats(const station::TLogFilter& filter, const std::vector<station::TStatsBy>& keys,
                                std::vector<station::TStatsGroup>& groups) override {
    return m_db.Stats(filter, keys, groups);
  }
  bool Lost() const override { return m_db.Lost(); }
  bool Unconfirmed() const override { return m_db.Unconfirmed(); }

 private:
  station::TStationDb& m_db;
  std::function<void()> m_meanwhile;
};

TEST(StationSpool, TwoFlushesAtOnceCountEachRowOnceByWhoRemovedIt) {
  test::TTempDir dir;
  const std::string file = dir.Path() + "/station.db", spool = dir.Path() + "/spool.db", server = "postgresql://db/p";
  std::unique_ptr<station::TStationDb> db, other;
  ASSERT_TRUE(station::OpenStationDb(file, db).Ok());
  ASSERT_TRUE(station::OpenStationDb(file, other).Ok());
  std::vector<station::TRunRow> rows(3);
  for (station::TRunRow& r : rows) r.started = "2026-12-08T10:00:00.000Z", r.station = "bench", r.port = "COM1", r.command = "cycle";
  ASSERT_TRUE(db->BeginAll(rows).Ok());
  for (station::TRunRow r : rows) {
    r.result = "ok";
    ASSERT_TRUE(station::SpoolRow(spool, server, r).Ok());
  }
  station::TFlushed first, second;
  TOvertaken overtaken(*db, [&] { EXPECT_TRUE(station::FlushSpool(spool, server, *other, second).Ok()); });
  EXPECT_TRUE(station::FlushSpool(spool, server, overtaken, first).Ok());
  EXPECT_EQ(second.sent, 3);
  EXPECT_EQ(first.sent, 0);
  EXPECT_EQ(first.left, 0);
}

TEST(StationDb, ConnectionStringsAreKnownAndShownWithoutTheirPasswords) {
  const struct {
    std::string where;
    bool postgres;
    std::string shown;
  } strings[] = {
      {"postgresql://line:secret@db-host/production", true, "postgresql://line:***@db-host/production"},
      {"postgres://line:se@cr3t@db-host:5498/db", true, "postgres://line:***@db-host:5498/db"},
      {"postgresql://db-host:5498/db?user=line&password=TOPSECRET&sslmode=require", true,
       "postgresql://db-host:5498/db?user=line&password=***&sslmode=require"},
      {"postgresql://h/db?%70assword=p%40ss&sslpassword=key", true, "postgresql://h/db?%70assword=***&sslpassword=***"},
      {"postgresql://kavel@127.0.0.1:5432/postgres?user=a@b", true, "postgresql://kavel@127.0.0.1:5432/postgres?user=a@b"},
      {"host=db-host password='TOP \\' SECRET' dbname=x", true, "host=db-host password=*** dbname=x"},
      {" dbname = x password=abc", true, " dbname = x password=***"},
      {"/var/lib/station.db", false, "/var/lib/station.db"},
      {"lot=7.db", false, "lot=7.db"},
      {"postgresql://line:pa/ss@db/prod", true, "postgresql://line:***@db/prod"},
      {"postgresql://db?password=p@ss", true, "postgresql://db?password=***"},
      {"host=db abc password=secret", true, "host=db abc password=***"},
  };
  for (const auto& s : strings) {
    EXPECT_EQ(station::IsConninfo(s.where), s.postgres) << s.where;
    EXPECT_EQ(station::Masked(s.where, s.where), s.shown);
  }
  // What libpq says of a password it misread, or of a broken escape in one, is masked too.
  const std::string url = "postgresql://line:se@cr3t@h/db?password=50%off";
  EXPECT_EQ(station::Masked("could not translate host name \"cr3t@h\"; invalid percent-encoded token: \"50%off\"", url),
            "could not translate host name \"***@h\"; invalid percent-encoded token: \"***\"");
  EXPECT_EQ(station::Masked("invalid integer value \"pa\" for connection option \"port\"", "postgresql://line:pa/ss@db"),
            "invalid integer value \"***\" for connection option \"port\"");
}

// The rows the station's log lists, read as JSON Lines.
class StationCli : public test::CliFixture {
 protected:
  std::vector<nlohmann::json> Log(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"log", "--json"};
    args.insert(args.end(), more.begin(), more.end());
    const test::TRun run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<nlohmann::json> rows;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) rows.push_back(nlohmann::json::parse(line));
    return rows;
  }
  std::string Db() const { return File("KAVEL/station.db"); }
};

TEST_F(StationCli, EveryBoardIsARowWhateverBecameOfIt) {
  const std::string big = Write("16k.bin", std::string(16384, '\x33'));
  const std::string taken = Write("taken.bin", std::string(0x2000, '\x11'));  // up to 1FFF
  const struct {
    const char* name;
    std::vector<std::string> sim;
    std::vector<std::string> cli;
    int status;
    const char* result;
    bool serialVerified;
  } cases[] = {
      {"success", {}, {"program", "--serial", "7FFC", "--station", "line-2", "--operator", "ann", "--lot", "W-17", blinkHex},
       0, "ok", true},
      {"refusal", {"--security", "1"}, {"program", "--serial", "7FFC", blinkBin}, 1, "refused", false},
      {"no answer", {"--speeds", "110"}, {"--baud", "9600", "erase"}, 1, "no_answer", false},
      {"image refused", {}, {"program", "--serial", "1FFC", taken}, 4, "bad_image", false},
      {"a stop", {"--reply-delay", "5"}, {"cycle", "--yes", "--serial", "7FFC:ascii8", big}, 143, "stopped", false},
  };
  // Before any run: the log is empty, and reading it makes no database, nor one named wrongly.
  EXPECT_TRUE(Log().empty());
  const test::TRun misnamed = Run({"log", "--db", File("typo.db")});
  EXPECT_EQ(misnamed.status, 5);
  EXPECT_NE(misnamed.err.find("typo.db cannot be opened: no such file"), std::string::npos) << misnamed.err;
  EXPECT_FALSE(std::filesystem::exists(Db()) || std::filesystem::exists(File("typo.db")));
  std::int64_t serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim(c.sim);
    const pid_t cli = Start(c.cli);
    if (c.status == 143) {
      ASSERT_TRUE(test::WaitForText(File("err"), "programming ", 30000));
      kill(cli, SIGTERM);
    }
    EXPECT_EQ(test::WaitExit(cli, 60000), c.status) << test::ReadWholeFile(File("err"));
    const std::string out = test::ReadWholeFile(File("out")), err = test::ReadWholeFile(File("err"));
    StopSims();
    const auto rows = Log();
    ASSERT_FALSE(rows.empty());
    const nlohmann::json& row = rows.back();
    EXPECT_EQ(row["result"], c.result);
    EXPECT_EQ(row["exit_status"], c.status);
    EXPECT_EQ(row["port"], "COM1");
    EXPECT_EQ(row["command"], c.cli[0] == "--baud" ? "erase" : c.cli[0]);
    EXPECT_FALSE(row["ended"].is_null());
    // The reason in the words the run said: its result line, or why it failed.
    ASSERT_TRUE(row["reason"].is_string()) << row;
    EXPECT_NE((c.status == 0 ? out : err).find(row["reason"].get<std::string>()),
              std::string::npos) << row["reason"];
    const bool numbered = std::find(c.cli.begin(), c.cli.end(), "--serial") != c.cli.end() && c.status != 4;
    if (numbered) {
      EXPECT_EQ(row["serial"], ++serial);  // a number is spent by every board it was drawn for
      EXPECT_EQ(row["serial_verified"], c.serialVerified);
    } else {
      EXPECT_TRUE(row["serial"].is_null());
    }
    if (c.status == 0) {
      EXPECT_EQ(row["device_id"], "C2");
      ASSERT_EQ(std::system(("sha256sum " + c.cli.back() + " > " + File("sum")).c_str()), 0);
      EXPECT_EQ(row["image_sha256"], test::ReadWholeFile(File("sum")).substr(0, 64));
      EXPECT_EQ(Flash().substr(0x7FFC, 4), std::string("\0\0\0\1", 4));  // the number, big-endian
      EXPECT_TRUE(out.ends_with(", verified, serial 1\n")) << out;
      EXPECT_EQ(row["station"], "line-2");
      EXPECT_EQ(row["operator"], "ann");
      EXPECT_TRUE(row["device"].get<std::string>().starts_with("/dev/pts/")) << row;  // where the name led
      EXPECT_EQ(Log({"--lot", "W-17", "--operator", "ann"}).size(), 1u);
    }
    if (c.status == 4) {
      EXPECT_NE(Report().find("records=0\n"), std::string::npos);  // nothing was sent
    }
  }
  EXPECT_EQ(Log({"--serial", "1"}).size(), 1u);
  const auto stats = Log({"--stats", "--by", "port"});  // every run was on COM1
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["port"], "COM1");
  EXPECT_EQ(stats[0]["passed"], 1);
  // The refused image was the station's: no board had a part in it.
  EXPECT_EQ(stats[0]["failures"], nlohmann::json::parse(R"({"no_answer":1,"refused":1,"stopped":1})"));
  EXPECT_EQ(stats[0]["not_boards_by_result"], nlohmann::json::parse(R"({"bad_image":1})"));
  const std::string figures = Run({"log", "--stats", "--csv"}).out;
  EXPECT_TRUE(figures.starts_with("boards,passed,failed,unfinished,yield,seconds_average,seconds_longest,failures,"
                                  "first_tries,first_passed,first_pass_yield,not_boards,not_boards_by_result\r\n"
                                  "4,1,3,0,25.0,") &&
              figures.ends_with(",no_answer 1; refused 1; stopped 1,4,1,25.0,1,bad_image 1\r\n"))
      << figures;
  const std::string table = Run({"log", "--stats", "--by", "result"}).out;
  EXPECT_NE(table.find("\nrefused    1       0       1       0           0.0%"), std::string::npos) << table;
  EXPECT_TRUE(table.ends_with("\nnot boards: 1 run the station refused or gave up before any chip answered "
                              "(bad_image 1)\n")) << table;
  // Several keys, a field each in the order given; only the results asked for.
  const std::string grouped = Run({"log", "--stats", "--json", "--by", "result,port", "--by", "hour", "--result",
                                   "ok,refused"}).out;
  EXPECT_EQ(std::count(grouped.begin(), grouped.end(), '\n'), 2) << grouped;
  EXPECT_TRUE(grouped.starts_with("{\"result\":\"ok\",\"port\":\"COM1\",\"hour\":\"")) << grouped;
  const auto refused = Log({"--result", "bad_image"});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["result_class"], "station");
  EXPECT_EQ(Log({"--since", "2999-01-01"}).size(), 0u);
  EXPECT_EQ(Log({"--port", "COM2"}).size(), 0u);
  // CSV for a spreadsheet: a header and one line a row, every line as many fields; a text
  // that a spreadsheet would run as a formula stays a text.
  std::unique_ptr<station::TStationDb> db;
  ASSERT_TRUE(station::OpenStationDb(Db(), db).Ok());
  station::TRunRow formula;
  formula.started = station::UtcNow();
  formula.station = "\t=1+1";  // a formula after a tab is one too
  formula.port = "COM9\n7  2026-12-08T09:00:00.000Z  bench  COM1  program  7  ok";  // a row forged by a newline
  formula.command = "program";
  formula.image = "=HYPERLINK(\"http://x\",\"a, b\")";
  formula.result = "=1+1";
  ASSERT_TRUE(db->Begin(formula).Ok());
  // The figures' CSV guards its texts alike: the keys, and the failures by a forged kind.
  EXPECT_NE(Run({"log", "--stats", "--csv", "--by", "station"}).out.find("\r\n'\t=1+1,1,0,1,0,0.0,,,'=1+1 1,1,0,0.0,0,\r\n"),
            std::string::npos) << test::ReadWholeFile(File("out"));
  const test::TRun csv = Run({"log", "--csv"});
  EXPECT_EQ(csv.out.rfind("id,started,ended,station,port,command,image,image_sha256,device_id,", 0), 0u);
  EXPECT_NE(csv.out.find(",program,\"'=HYPERLINK(\"\"http://x\"\",\"\"a, b\"\")\",,"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find(",'\t=1+1,\"COM9\n7 "), std::string::npos) << csv.out;
  EXPECT_EQ(std::system(("python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1], newline=\"\"))); "
                         "sys.exit(not (len(r) == 7 and len({len(x) for x in r}) == 1))' " + File("out")).c_str()),
            0);
  // The table shows a line a row, whatever the names hold.
  const test::TRun rowsTable = Run({"log"});
  EXPECT_EQ(std::count(rowsTable.out.begin(), rowsTable.out.end(), '\n'), 7) << rowsTable.out;
  EXPECT_NE(rowsTable.out.find(" \\t=1+1 "), std::string::npos) << rowsTable.out;
  EXPECT_NE(rowsTable.out.find(" COM9\\n7  2026"), std::string::npos) << rowsTable.out;
}

// A board's row that waits for a busy database: given up within the documented 10 s, saying
// what was done to the chip (all of it; what may be missing is the row), and at once with a
// second stop.
TEST_F(StationCli, ABusyDatabaseHoldsTheRowsEndTenSecondsAtMostAndASecondStopNone) {
  const struct {
    int stops;
    int status;
    int withinMs;  // from the chip's last answer
    std::string says;
  } cases[] = {
      {0, 5, 13000, "database is locked; this board's row is left unfinished (program was carried out)"},
      {2, 130, 3000,
       "stopped at once, after program had been carried out to its end: this board's row in the station log may be "
       "left unfinished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stops);
    Sim({"--reply-delay", "2"});
    const pid_t cli = Start({"--json", "program", "--serial", "7FFC", blinkBin});
    ASSERT_TRUE(test::WaitForText(File("err"), "programming ", 30000));
    sqlite3* holder = nullptr;  // another station, writing
    ASSERT_EQ(sqlite3_open(Db().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(test::WaitForText(File("err"), "verifying 100%", 30000));
    for (int i = 0; i < c.stops; ++i) {
      usleep(i == 0 ? 300 * 1000 : 600 * 1000);
      kill(cli, SIGINT);
    }
    EXPECT_EQ(test::WaitExit(cli, c.withinMs), c.status);
    sqlite3_close(holder);
    const std::string err = test::ReadWholeFile(File("err"));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    const auto json = nlohmann::json::parse(test::ReadWholeFile(File("out")));
    EXPECT_NE(json["message"].get<std::string>().find(c.says), std::string::npos);
    EXPECT_EQ(json["serial"], Log().size());
    StopSims();
    EXPECT_EQ(Flash().substr(0, blink.size()), blink);
  }
}

// A copy of the log kept for an audit, which its reader may not write (a read-only file in a
// read-only folder, read as another user): listed whole, from its write-ahead log too when it
// was copied while a station wrote.
TEST_F(StationCli, AReadOnlyCopyOfTheLogIsListedWhole) {
  Sim();
  ASSERT_EQ(Run({"--quiet", "program", blinkBin}).status, 0);
  StopSims();
  sqlite3* writer = nullptr;  // a station writing on, its change not yet in the file itself
  ASSERT_EQ(sqlite3_open(Db().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; UPDATE kavel_runs SET station = 'audited'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  for (const bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "copied while a station wrote" : "copied after the last one closed it");
    if (!writing) sqlite3_close(writer);
    char folder[] = "/tmp/kavel-audit-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string copy = std::string(folder) + "/station.db";
    for (const char* part : {"", "-wal", "-shm"}) {
      if (!std::filesystem::exists(Db() + part)) continue;
      std::filesystem::copy_file(Db() + part, copy + part);
      chmod((copy + part).c_str(), 0444);
    }
    EXPECT_EQ(std::filesystem::exists(copy + "-wal"), writing);
    // The program the other user runs lies in the folder too: the checkout's own may be where
    // only its owner goes (a private folder, a home directory).
    const std::string cli = std::string(folder) + "/kavel-isp-cli";
    std::filesystem::copy_file(KAVEL_CLI_EXE, cli);
    chmod(folder, 0555);
    std::vector<std::string> log{cli, "--db", copy, "log", "--json"};
    if (geteuid() == 0) log.insert(log.begin(), {"-u", "nobody", "--"});  // root would write through the modes
    const std::string exe = geteuid() == 0 ? "/usr/sbin/runuser" : log[0];
    if (geteuid() != 0) log.erase(log.begin());
    const int status = test::WaitExit(test::StartProcess(exe, log, File("out"), File("err")), 30000);
    EXPECT_EQ(status, 0) << test::ReadWholeFile(File("err"));
    const std::string out = test::ReadWholeFile(File("out"));
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const auto row = nlohmann::json::parse(out);
    EXPECT_EQ(row["station"], "audited");
    EXPECT_EQ(row["result"], "ok");
    chmod(folder, 0700);
    std::filesystem::remove_all(folder);
  }
}

// Where a board's number comes from: a list file (shared by its copies, and refused once spent,
// before the board is touched), a counter that steps, or the board itself, which keeps the
// number it holds. The runs follow one another on one log.
TEST_F(StationCli, NumbersComeFromAListACounterThatStepsOrTheBoardItself) {
  const std::string list = Write("macs.txt", "# two boards\n00:00:00:00:00:10\n0x11\n");
  std::filesystem::create_directory(File("copy"));
  const std::string copy = Write("copy/macs.txt", test::ReadWholeFile(list));
  const auto holding = [this](char number) {  // a board that holds a number
    std::string flash(0x8000, '\xFF');
    flash.replace(0x7FFA, 6, std::string("\0\0\0\0\0", 5) + number);
    return Write(std::string("held-") + std::to_string(number) + ".bin", flash);
  };
  const std::string edited = Write("edited.txt", test::ReadWholeFile(list) + "0x12\n");
  const std::string job = Write("job.toml", "operation = \"program\"\nimage = \"fw.bin\"\nsha256 = \"" +
                                                station::Sha256(blink) + "\"\nports = [\"COM1\"]\nserial-list = \"macs.txt\"\n");
  const std::vector<std::string> counter{"--serial-name", "s", "--serial-first", "100", "--serial-step", "10"};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    std::vector<std::string> sim, options;
    int status;
    std::optional<std::int64_t> serial;
    bool kept;
    std::string says;  // on standard error, or at the end of the result line
    const char* place = "7FFA:bytes6";
  } cases[] = {
      {"the list's first", {}, {"--serial-list", list}, 0, 0x10, false, ", serial 00:00:00:00:00:10\n"},
      {"its copy goes on", {}, {"--serial-list", copy}, 0, 0x11, false, ", serial 00:00:00:00:00:11\n"},
      {"spent", {}, {"--serial-list", list}, 5, std::nullopt, false,
       "the serial list " + list + " is used up: all 2 of its numbers are spent; nothing was sent"},
      {"spent, the list a job's", {}, {"--job", job}, 5, std::nullopt, false,
       "job.toml:5: serial-list: the serial list " + list + " is used up"},
      {"an edited list passes over the values spent", {}, {"--serial-list", edited}, 0, 0x12, false, ", serial 00:00:00:00:00:12\n"},
      {"a counter", {}, counter, 0, 100, false, ", serial 00:00:00:00:00:64\n"},
      {"that steps", {}, counter, 0, 110, false, ", serial 00:00:00:00:00:6E\n"},
      {"a board that holds one", {"--flash-in", holding(110)}, with(counter, {"--serial-keep"}), 0, 110, true,
       ", serial 00:00:00:00:00:6E (kept)\n"},
      {"one the log never handed out", {"--flash-in", holding(0x42)}, with(counter, {"--serial-keep"}), 0, 120, false,
       "holds 00:00:00:00:00:42, which this log never handed out from s: a new number is drawn"},
      {"a blank one draws", {}, with(counter, {"--serial-keep"}), 0, 130, false, ", serial 00:00:00:00:00:82\n"},
      {"a locked one draws", {"--security", "2"}, with(counter, {"--serial-keep"}), 0, 140, false,
       "security bit 2 forbids reading the flash): a new number is drawn"},
      // A counter's last number below 2^63, then none: never one that wraps.
      {"near 2^63", {}, {"--serial-name", "top", "--serial-first", "9223372036854775806"}, 0, INT64_MAX - 1, false,
       ", serial 7F:FF:FF:FF:FF:FF:FF:FE\n", "7FF8:bytes8"},
      {"past it", {}, {"--serial-name", "top"}, 5, std::nullopt, false,
       "the serial sequence top is used up: its next number would not fit bytes8 (at most 9223372036854775806); "
       "nothing was sent", "7FF8:bytes8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim(c.sim);
    // program, but where only a cycle's whole-chip erase gets past the chip's lock.
    const bool locked = c.sim.size() > 1 && c.sim[0] == "--security";
    const std::vector<std::string> command =
        locked ? std::vector<std::string>{"cycle", "--yes", "--controller", "none"} : std::vector<std::string>{"program"};
    const test::TRun run = Run(with(command, with({"--serial", c.place}, with(c.options, {blinkBin}))));
    StopSims();
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
      EXPECT_NE(Report().find("records=0\n"), std::string::npos);  // the board was not touched
    } else {
      EXPECT_TRUE(run.out.ends_with(c.says) || run.err.find(c.says) != std::string::npos) << run.out << run.err;
      std::string number(6, '\0');
      for (int i = 0; i < 6; ++i) number[5 - i] = static_cast<char>(*c.serial >> (8 * i));
      EXPECT_EQ(Flash().substr(0x7FFA, 6), number);
    }
    const nlohmann::json row = Log().back();
    EXPECT_EQ(row["serial"], c.serial ? nlohmann::json(*c.serial) : nlohmann::json(nullptr)) << row;
    EXPECT_EQ(row["serial_kept"], c.serial ? nlohmann::json(c.kept) : nlohmann::json(nullptr)) << row;
  }
  // A list whose values do not fit, and one with an option it cannot go with: refused before
  // anything is opened.
  Write("wide.txt", "0x1000000000000\n");
  EXPECT_EQ(Run({"program", "--serial", "7FFA:bytes6", "--serial-list", File("wide.txt"), blinkBin}).status, 2);
  EXPECT_EQ(Run({"program", "--serial", "7FFA", "--serial-list", list, "--serial-step", "2", blinkBin}).status, 2);
  // The spool is a shared server's: an SQLite log has none to send.
  const test::TRun flush = Run({"log", "--flush"});
  EXPECT_EQ(flush.status, 2);
  EXPECT_NE(flush.err.find("log --flush sends the rows that wait for a PostgreSQL server"), std::string::npos);
}

// Numbers are drawn once a chip has answered, in the order of the ports among the boards
// that answered: a chip that never answers spends none.
TEST_F(StationCli, EightPortsDrawConsecutiveNumbersInTheirOrderAmongThoseThatAnswered) {
  std::vector<std::string> args;
  for (int i = 1; i <= 8; ++i) {
    Sim(i == 3 ? std::vector<std::string>{"--speeds", "110"} : std::vector<std::string>{}, "COM" + std::to_string(i));
    args.insert(args.end(), {"--port", "COM" + std::to_string(i)});
  }
  args.insert(args.end(), {"--quiet", "--baud", "9600", "--no-verify", "program", "--serial", "7FFE:le16", blinkBin});
  EXPECT_EQ(Run(args).status, 1);
  std::set<std::int64_t> serials;
  for (const auto& row : Log()) {
    const int port = std::stoi(row["port"].get<std::string>().substr(3));
    EXPECT_EQ(row["serial"], port == 3 ? nlohmann::json(nullptr) : nlohmann::json(port < 3 ? port : port - 1)) << row;
    EXPECT_EQ(row["result"], port == 3 ? "no_answer" : "ok");
    if (row["serial"].is_number()) serials.insert(row["serial"].get<std::int64_t>());
  }
  EXPECT_EQ(serials, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(StationCli, ANumberIsSpentOnceTheChipAnswersAndStaysSpentAndADatabaseThatFailsStopsTheRunFirst) {
  // A chip that never answers spends none; one drawn for, then killed while it is
  // programmed, stays spent.
  Sim({"--speeds", "110"});
  EXPECT_EQ(Run({"--baud", "9600", "program", "--serial", "7FFC", blinkBin}).status, 1);
  StopSims();
  Sim({"--reply-delay", "2"});
  const pid_t cli = Start({"program", "--serial", "7FFC", blinkBin});
  ASSERT_TRUE(test::WaitForText(File("err"), "programming ", 30000));
  kill(cli, SIGKILL);
  test::WaitExit(cli, 5000);
  StopSims();
  Sim();
  EXPECT_EQ(Run({"--quiet", "program", "--serial", "7FFC", blinkBin}).status, 0);
  const auto rows = Log();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["result"], "no_answer");
  EXPECT_TRUE(rows[0]["serial"].is_null());
  EXPECT_EQ(rows[1]["result"], "unfinished");
  EXPECT_EQ(rows[1]["serial"], 1);
  EXPECT_EQ(rows[2]["serial"], 2);
  StopSims();

  // A database that cannot be opened or written: said, its own status, nothing sent.
  chmod(Db().c_str(), 0444);
  const bool asRoot = geteuid() == 0;  // root writes through a read-only mode
  for (const std::string& db : {std::string("/proc/kavel-station.db"), asRoot ? std::string("/dev/null/x.db") : Db()}) {
    Sim();
    const test::TRun run = Run({"--db", db, "program", "--serial", "7FFC", blinkBin});
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_NE(run.err.find("the station database " + db), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was sent to any board"), std::string::npos) << run.err;
    StopSims();
    EXPECT_NE(Report().find("records=0\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavel
