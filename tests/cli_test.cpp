// kavel-isp-cli as a script runs it: the real executable against kavel-isp-sim over
// pseudo-terminals, its exit statuses, its output and what the simulated chip is left with.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/CliReport.h"
#include "cli/CliFiles.h"
#include "cli/CliRun.h"
#include "link/LineTermios.h"
#include "link/WireText.h"
#include "station/Sha256.h"
#include "tests/support/CliFixture.h"
#include "tests/support/Processes.h"
#include "tests/support/ScriptedServer.h"

namespace kavel {
namespace {

// The ports as the command line reads them.
std::vector<cli::TPortArg> Ports(const std::vector<std::string>& texts) {
  std::vector<cli::TPortArg> ports(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_TRUE(cli::ParsePortArg(texts[i], TPortMap::FromEnvironment(), ports[i]).Ok()) << texts[i];
  return ports;
}

using test::TRun;
using Cli = test::CliFixture;

TEST_F(Cli, ExitStatusSaysWhatWentWrong) {
  struct Case {
    const char* name;
    std::vector<std::string> sim;  // simulator options; {"-"}: no simulator
    std::vector<std::string> cli;
    int status;
    std::string says;  // on standard output or error
    int withinMs = 60000;
  };
  const std::string bad = Write("bad.hex", ":0100000042BE\n:00000001FF\n");
  const std::string commanding = Write("status.ihx", ":0100000042BD\n:030000030600559F\n:00000001FF\n");
  const std::string big = Write("big.bin", std::string(65537, '\0'));
  const std::string big16k = Write("16k.bin", std::string(16384, '\x33'));
  const std::string image = Write("fw.hex", test::ReadWholeFile(blinkHex));
  const std::string high = Write("high.bin", std::string(0x8000, '\xFF') + '\0');  // a byte at 8000
  const std::string fifo = File("trace.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string jobFifo = File("job.fifo"), listFifo = File("list.fifo"), hugeJob = File("huge.toml");
  ASSERT_EQ(mkfifo(jobFifo.c_str(), 0600) | mkfifo(listFifo.c_str(), 0600), 0);
  ASSERT_EQ(truncate(Write("huge.toml", "").c_str(), 2 << 20), 0);
  Write("root.txt", "root:x:0:0:root:/root:/bin/bash\n");
  const std::string listJob = Write("list.toml", "operation = \"program\"\nimage = \"fw.hex\"\nsha256 = \"" +
                                                     std::string(64, 'a') + "\"\nports = [\"COM1\"]\nserial-list = "
                                                     "\"root.txt\"\nserial = \"7FFC\"\n");
  const auto listed = [this](const std::string& list) {
    return std::vector<std::string>{"--serial-list", list, "program", "--serial", "7FFC", blinkBin};
  };
  // A simulator killed on COM5: its entry stays, stale.
  std::filesystem::create_symlink("/dev/null", File("COM5"));
  Write(std::string("COM5") + kClaimSuffix, "pid=1\ntarget=/dev/null\noriginal=\n");
  // Network port servers, each for the row that names it: one that runs its port at 19200
  // bit/s, one that never acknowledges a speed, one that never stops sending either, and a
  // raw TCP one where nobody answers.
  const auto speed = [](std::string runs) {
    return [runs](char c, const std::string& v) { return c == 1 ? runs : test::Acknowledge(c, v); };
  };
  test::TScriptedServer at19200({speed(std::string("\x65\0\0\x4B\0", 5))}), deaf({speed("")}),
      flooding({speed(""), "", "\xFF\xFF"}), quiet({test::Acknowledge, "", "", false});
  const Case cases[] = {
      {"the whole flash is blank-checked", {"--flash-in", high}, {"blank-check"}, 1,
       "0000-FFFF is not blank: the first byte that is not FF is at 8000"},
      {"the fastest speed that works", {}, {"sync"}, 0, "synchronized at 115200 bit/s"},
      {"a crystal that cannot make 115200", {"--speeds", "9600,57600"}, {"sync"}, 0, "synchronized at 57600 bit/s"},
      {"--baud pins the speed", {}, {"--baud", "19200", "sync"}, 0, "synchronized at 19200 bit/s"},
      {"unknown command, in JSON too", {"-"}, {"--json", "frobnicate"}, 2,
       "{\"schema\":1,\"command\":\"frobnicate\",\"port\":null,\"result\":\"usage\",\"exit\":2"},
      {"a port given twice", {"-"}, {"-p", "COM1", "--port", "COM1", "sync"}, 2, "the port COM1 is given twice"},
      {"a cycle with nobody to answer its prompts", {}, {"cycle", blinkHex}, 2, "give --yes"},
      {"bad security bit", {"-"}, {"security", "4"}, 2, "security needs 1, 2 or 3"},
      {"no such port", {"-"}, {"--json", "--port", "COM9", "sync"}, 3, "\"result\":\"port_failed\",\"exit\":3"},
      {"a port number past int", {"-"}, {"--port", "COM4294967298", "sync"}, 2, "no port has a number that large"},
      {"a COM name as the list shows it", {}, {"--port", "COM01", "sync"}, 3, "cannot open COM01"},
      {"missing file", {}, {"program", File("missing.bin")}, 4, "Cannot open file"},
      {"bad HEX", {}, {"--json", "program", bad}, 4, "\"result\":\"bad_image\",\"exit\":4,\"message\":\"\\\"" + bad +
       "\\\", line 1: not a HEX record (its checksum is wrong)"},
      {"an image that commands the chip", {}, {"program", commanding}, 4,
       "status.ihx\", line 2: :030000030600559F is a command for the chip, not image data: it writes the status byte"},
      {"an answer that is not two hex digits", {"--read-answer", "Z9"}, {"status"}, 1,
       "Security bits: the chip answered \"Z9\", not two hex digits"},
      {"too large", {}, {"program", big}, 4, "holds 65537 bytes"},
      {"the trace onto the image", {"-"}, {"--trace", image, "program", image}, 2, "is the image file"},
      {"a file read cannot write", {}, {"read", "/proc/kavel.bin", "--range", "0-F"}, 1,
       "read 0000-000F from the chip, but cannot write "},
      {"a file name that is not UTF-8", {}, {"--json", "read", File("fl\xFF.bin"), "--range", "0-F"}, 0,
       "fl\xC3\xBF.bin\""},
      // Refused before the station's database is opened: a FIFO would block the run once its
      // number was drawn.
      {"a FIFO as the trace", {}, {"--trace", fifo, "--db", File("fifo.db"), "program", "--serial", "7FFC", blinkBin}, 2,
       "cannot write " + fifo + ": it is not a regular file"},
      {"control characters in names are refused, shown escaped", {"-"}, {"-p", "/dev/k\x1B[2J\nok", "sync"}, 2,
       "--port /dev/k\\x1b[2J\\nok: a port's name holds no control characters"},
      {"... an image's name too", {"-"}, {"program", File("\x1B[2J.hex")}, 4, "\\x1b[2J.hex"},
      {"a locked chip refuses the erase", {"--security", "1"}, {"program", blinkBin}, 1,
       "the chip refused to erase block 0: security bit 1 is set, which forbids programming and erasing blocks; only "
       "a whole-chip erase clears it"},
      {"a locked chip refuses the record", {"--security", "1"}, {"program", "--no-erase", blinkBin}, 1,
       "the chip refused the record for 0000-000F (record 0 of the image): security bit 1 is set"},
      {"a locked chip refuses the blank check", {"--security", "2"}, {"blank-check"}, 1,
       "the chip refused the blank check: security bit 2 is set, which forbids reading the flash"},
      {"a refusal that no protection bit explains", {"--reply", "3:X", "--security", "2"}, {"program", "--no-erase", blinkBin},
       1, "the chip refused the record for 0000-000F (record 0 of the image): no protection bit forbids it: security bit 1 "
          "is not set (security bits set: 2)"},
      {"unanswered", {"--reply", "2:none"}, {"set-status0"}, 1, "setting the status byte to 0: the chip did not answer it"},
      // The fourth record: after the set-clock, the device id and the erase.
      {"a record spoiled on the line goes again", {"--reply", "4:R"}, {"--json", "program", blinkBin}, 0,
       "\"result\":\"ok\",\"exit\":0,\"message\":\"programmed 11 records (152 bytes), verified, 1 record sent again\""},
      {"loop-back plug", {"--loopback"}, {"status"}, 1,
       "the line echoes what is sent: a loop-back plug, or the adapter's TX and RX joined"},
      {"learning always awaits replies", {"--speeds", "110"}, {"--no-confirm", "sync"}, 1,
       "not synchronized: no speed answered (tried 115200, 57600, 38400, 9600, 19200, 14400, 4800 bit/s)\n"
       "Check: the chip in its boot loader (the Download Mode jumper set and the chip reset after it, or --boot-entry)"},
      {"--baud pins one speed", {"--speeds", "9600"}, {"--baud", "19200", "sync"}, 1,
       "not synchronized: no speed answered (tried 19200 bit/s)"},
      {"a setting not awaited is no success", {"--speeds", "110"}, {"--no-confirm", "security", "1"}, 0,
       "sent, not confirmed: set security bit 1"},
      {"hang-up", {"--hangup-after", "2", "--reply-delay", "2"}, {"program", big16k}, 3, "port failure: "},
      {"nobody to suspend", {}, {"suspend"}, 1, "no controller answered"},
      {"a pty has no modem lines to enter the boot loader with", {}, {"--boot-entry", "dtr-rts", "sync"}, 3,
       "port failure: setting the modem lines (DTR, RTS) failed: Inappropriate ioctl for device (on COM1)"},
      {"raw TCP cannot set the speed", {"-"}, {"-p", "socket://127.0.0.1:9", "sync"}, 2, "give --baud"},
      {"nor the modem lines", {"-"}, {"-p", "socket://127.0.0.1:9", "-b", "9600", "--run-after", "sync"}, 2,
       "carries no modem lines"},
      {"a network server's port at another speed", {"-"}, {"-p", at19200.Url(), "--baud", "115200", "sync"}, 3,
       "cannot open " + at19200.Url() + ": the server runs its port at 19200 bit/s, not 115200"},
      {"a network server deaf to the speed", {"-"}, {"-p", deaf.Url(), "--baud", "115200", "sync"}, 3,
       "cannot open " + deaf.Url() + ": the server did not acknowledge the speed of 115200 bit/s within 2000 ms"},
      {"a network server that never stops sending", {"-"}, {"-p", flooding.Url(), "program", blinkHex}, 3,
       "cannot open " + flooding.Url() + ": the server did not acknowledge the speed of 9600 bit/s within 2000 ms"},
      {"raw TCP runs at the server's speed", {"-"}, {"-p", quiet.Url("socket"), "--baud", "9600", "sync"}, 1,
       "raw TCP cannot set the line's speed: the server's port must run at the --baud given"},
      {"suspended already", {"--ktn", "--ktn-suspended"}, {"suspend"}, 0,
       "the communication controller was suspended already"},
      {"a password in the URL", {}, {"--json", "--db", "postgresql://line:se@cr3t@127.0.0.1:1/db?password=TOPSECRET",
                                      "program", blinkHex}, 5,
       "the station database postgresql://line:***@127.0.0.1:1/db?password=*** cannot be reached: "},
      {"a password in a key/value string", {}, {"--db", "host=127.0.0.1 port=1 password='TOPSECRET'", "program", blinkHex},
       5, "the station database host=127.0.0.1 port=1 password=*** cannot be reached: "},
      {"a day that does not exist", {"-"}, {"log", "--since", "2026-02-31"}, 2, "--since needs a time"},
      // A name whose simulator has gone is the default rule's: no number is written through it.
      {"a name only the default rule gives", {"-"}, {"-p", "COM4", "--db", File("pin.db"), "program", "--serial", "7FFC",
       blinkBin}, 2, "COM4 has no entry in the port directory: only the default rule gives it"},
      {"a stale entry keeps its name", {"-"}, {"--require-pinned", "-p", "COM5", "sync"}, 3, "cannot open COM5"},
      {"not the image released", {}, {"--expect-sha256", std::string(64, 'A'), "program", blinkBin}, 4,
       "blink.bin is not the image expected: its SHA-256 is " + station::Sha256(test::ReadWholeFile(blinkBin)) +
           ", not " + std::string(64, 'a')},
      {"the image released", {}, {"--expect-sha256", station::Sha256(test::ReadWholeFile(blinkBin)), "verify", blinkBin},
       1, "differ"},
      // An input that is no regular file is refused at once, never waited for or read whole.
      {"a FIFO as the job", {"-"}, {"--job", jobFifo}, 2, "the job " + jobFifo + " is a FIFO, not a regular file", 5000},
      {"a folder as the job", {"-"}, {"--job", dir.Path()}, 2, "the job " + dir.Path() + " is a directory", 5000},
      {"a device as the job", {"-"}, {"--job", "/dev/zero"}, 2, "the job /dev/zero is a device", 5000},
      {"a job past its bound", {"-"}, {"--job", hugeJob}, 2, "the job " + hugeJob + " holds more than 1 MB", 5000},
      {"a FIFO as the serial list", {}, listed(listFifo), 2, "--serial-list " + listFifo + ": the file is a FIFO", 5000},
      {"a folder as the serial list", {}, listed(dir.Path()), 2,
       "--serial-list " + dir.Path() + ": the file is a directory", 5000},
      {"a device as the serial list", {}, listed("/dev/zero"), 2, "--serial-list /dev/zero: the file is a device", 5000},
      {"a job's serial list, at the job's line", {}, {"--job", listJob}, 2,
       "list.toml:5: serial-list: --serial-list " + File("root.txt") + ": line 1 holds no number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sim != std::vector<std::string>{"-"}) Sim(c.sim);
    const TRun run = Run(c.cli, c.withinMs);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.Both().find(c.says), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.err.find_first_of("\x1B\r"), std::string::npos) << run.err;
    EXPECT_EQ(run.Both().find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(run.Both().find("cr3t"), std::string::npos);
    if (c.cli.front() == "--json") {
      EXPECT_EQ(std::system(("iconv -f UTF-8 -t UTF-8 " + File("out") + " >/dev/null").c_str()), 0) << run.out;
    }
    StopSims();
    if (c.status == 4) { EXPECT_NE(Report().find("records=0\n"), std::string::npos); }  // a bad file sends nothing
  }
  EXPECT_EQ(test::ReadWholeFile(image), test::ReadWholeFile(blinkHex));  // the trace never touched it
  EXPECT_FALSE(std::filesystem::exists(File("fifo.db")));  // the FIFO: no number was drawn
  EXPECT_FALSE(std::filesystem::exists(File("pin.db")));   // nor through a name that moves
}

TEST_F(Cli, EveryCommandEndsWithALineThatSaysWhatItDid) {
  Sim({"--ktn", "--ktn-poll-ms", "0", "--full-erase-ms", "100"});  // a controller that keeps quiet
  const std::string device = ReadLinkText(File("COM1"));
  const std::string lineSpeed = "line speed: 115200 bit/s\n";
  const std::string latency = "# the driver keeps its latency (low-latency mode: Inappropriate ioctl for device)\n";
  const struct {
    std::vector<std::string> cli;  // in this order, on one chip
    int status;
    // The whole of standard output and of standard error; where the error's "..." stands for
    // the wire or progress lines (tested on their own), how it begins or how it ends.
    std::string out, err;
  } cases[] = {
      {{"-V"}, 0, "kavel-isp-cli 2.6.1\n", ""},
      {{"-v", "program", blinkHex}, 0, "programmed 17 records (152 bytes), verified\n", "# open COM1\n" + latency + "..."},
      {{"-q", "erase", "3", "4"}, 0, "", ""},
      {{"erase", "all"}, 0, "erased the whole chip\n", lineSpeed},
      {{"set-status0"}, 0, "set the status byte to 0\n", lineSpeed},
      {{"security", "1"}, 0, "set security bit 1\n", lineSpeed},
      {{"six-clock"}, 0, "switched the chip to 6-clock mode\n", lineSpeed},
      {{"suspend"}, 0, "suspended the communication controller\n",
       "The communication controller on this line is suspended: resume it from its management program when you are "
       "done.\n"},
      {{"--yes", "cycle", blinkHex}, 0, "programmed, verified and locked " + blinkHex + ": 17 records (152 bytes)\n",
       "..." + lineSpeed +
           "The communication controller on this line is suspended: resume it from its management program when you "
           "are done.\n"},
      {{"-q", "--yes", "cycle", blinkHex}, 0, "", ""},  // a good board leaves no trace
      // A line without a controller: nothing looked for, nothing to resume.
      {{"--yes", "--controller", "none", "cycle", blinkHex}, 0,
       "programmed, verified and locked " + blinkHex + ": 17 records (152 bytes)\n", "..." + lineSpeed},
      {{"--json", "program", blinkBin}, 1,
       "{\"schema\":1,\"command\":\"program\",\"port\":\"COM1\",\"result\":\"refused\",\"exit\":1,"
       "\"message\":\"the chip refused to erase block 0: security bit 1 is set",
       "erasing the blocks the image touches: 0\nthe chip refused to erase block 0: security bit 1 is set, which forbids "
       "programming and erasing blocks; only a whole-chip erase clears it (erase all, or cycle)\n"},
      {{"-p", "COM1", "-b", "115200", "sync"}, 0, "synchronized at 115200 bit/s\n", ""},
      {{"-v", "-p", device, "sync"}, 0, "synchronized at 115200 bit/s\n", "# open " + device + "\n" + latency + "..."},
      {{"-p", "COM9", "sync"}, 3, "",
       "cannot open COM9 (" + File("COM9") + "): no such device in the port directory or /dev; kavel-isp-cli ports lists "
       "the ports present\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli.back());
    const TRun run = Run(c.cli);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out.rfind("{", 0) == 0) {
      EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
      EXPECT_NE(run.out.find("\"records\":11,\"bytes\":152,\"verified\":false,\"resent\":0,\"index\":0}\n"), std::string::npos)
          << run.out;
    } else {
      EXPECT_EQ(run.out, c.out);
    }
    if (c.err.starts_with("...")) {
      EXPECT_TRUE(run.err.ends_with(c.err.substr(3))) << run.err;
    } else if (c.err.ends_with("...")) {
      EXPECT_TRUE(run.err.starts_with(c.err.substr(0, c.err.size() - 3))) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
  const TRun info = Run({"--json", "info"});
  EXPECT_NE(info.out.find("\"device_id\":\"C2\",\"boot_code_version\":\"1F\",\"security_1\":\"ON\""),
            std::string::npos)
      << info.out;
}

TEST(CliArgs, ABootEntryIsTheUsualWiringOrStepsAndAnythingElseIsAUsageError) {
  using S = TModemStep;
  const auto repeated = [](const std::string& step, int n, const std::string& last = {}) {
    std::string text = step;
    for (int i = 1; i < n; ++i) text.append(",").append(step);
    if (!last.empty()) text.append(",").append(last);
    return text;
  };
  const struct {
    std::string text;
    std::vector<TModemStep> steps;  // none: a usage error
    std::string says;               // in the usage error
  } cases[] = {
      {"dtr-rts", {std::begin(kDtrRtsEntry), std::end(kDtrRtsEntry)}, ""},
      {"rts=0,dtr=1,50,dtr=0", {std::begin(kRunAfterReset), std::end(kRunAfterReset)}, ""},
      {"dtr=1,rts=1,0,rts=0,10000", {S::Dtr(true), S::Rts(true), S::Pause(0), S::Rts(false), S::Pause(10000)}, ""},
      {"dtr=2", {}, "\"dtr=2\" is no step"},
      {"rts=1,,dtr=0", {}, "\"\" is no step"},
      {"dtr=1,99999", {}, "\"99999\" is no step"},
      {"reset", {},
       "--boot-entry needs dtr-rts or a sequence such as rts=1,dtr=1,50,dtr=0,100,rts=0: \"reset\" is no step: "
       "dtr=1, dtr=0, rts=1, rts=0 or a pause in ms (0 to 10000)"},
      // A sequence is bounded: 64 steps, and a minute of pauses in all.
      {repeated("dtr=1", 64), std::vector<TModemStep>(64, S::Dtr(true)), ""},
      {repeated("dtr=1", 65), {}, "65 steps are too many: a sequence holds 64 at most"},
      {repeated("10000", 6), std::vector<TModemStep>(6, S::Pause(10000)), ""},
      {repeated("10000", 6, "1"), {}, "its pauses add up to 60001 ms: a sequence pauses 60000 ms at most in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cli::TCliArgs args;
    const cli::TRunStatus status = cli::ParseCliArgs({"--boot-entry", c.text, "sync"}, args);
    if (c.steps.empty()) {
      EXPECT_EQ(status.kind, cli::rkUsage);
      EXPECT_NE(status.detail.find(c.says), std::string::npos) << status.detail;
    } else {
      EXPECT_TRUE(status.Ok()) << status.detail;
      EXPECT_EQ(args.bootEntry, c.steps);
    }
  }
}

// What the parser makes of a command line: the first usage error in the order given, in this
// program's words; the standard forms of options; "--" and --for among the arguments.
TEST_F(Cli, CommandLinesAreReadInOrderAndRefusedInTheProgramsOwnWords) {
  const struct {
    std::vector<std::string> argv;
    std::string says;  // the usage error; "" when it is read
    std::string file = {}, trace = {};
  } cases[] = {
      {{"--bogus", "--baud", "x", "sync"}, "unknown option --bogus"},
      {{"--baud", "x", "--bogus", "sync"}, "--baud needs a line speed such as 9600 or 19200"},
      {{"sync", "--delay"}, "--delay needs milliseconds (0 to 60000)"},
      {{"--db=", "program", "a.hex"}, "--db needs a file or a postgresql:// URL"},  // never the command
      {{"--db", "--no-db", "program", "a.hex"}, "--db needs a file or a postgresql:// URL, not an option"},
      {{"--job", "a.toml", "--job", "b.toml", "sync"}, "--job is given twice: a run takes one job file"},
      {{"--port", "--erase", "sync"}, "--port needs a COM name, a device path or a network port's address, not an option"},
      {{"--json=maybe", "sync"}, "--json is a flag: it takes no value"},
      {{"--help", "--baud", "x"}, "--baud needs a line speed"},
      {{"program", "a.hex", "--for", "b.hex"}, "--for belongs to erase"},
      {{"program", "a.hex", "--for"}, "--for needs an image file"},
      {{"log", "--six-clock"}, "--six-clock belongs to cycle"},  // after the command as before it
      {{"--lot", "cycle", "--stats", "log"}, ""},  // a value that names a command is a value
      {{"--serial", "7FFC", "bogus"}, "unknown command bogus"},
      {{"--port"}, "--port needs"},
      {{"sync", "--", "-x"}, "sync takes no arguments"},
      {{"--six-clock", "program", "a.hex"}, "--six-clock belongs to cycle"},
      {{"--serial", "7FFC", "verify", "a.hex"}, "--serial belongs to program, cycle and log"},
      {{"--retries", "3", "verify", "a.hex"}, "--retries belongs to program and cycle"},
      {{"--controller", "none", "erase", "all"}, "--controller belongs to cycle"},
      {{"--controller", "off", "cycle", "a.hex"}, "--controller needs auto or none"},
      {{"--trace", "-x", "--port=COM9", "-qv", "program", "--", "-a.hex"}, "", "-a.hex", "-x"},
      {{"--for", "b.hex", "erase"}, "", "b.hex"},
      {{"--trace", "--", "sync"}, "", "", "--"},  // a value, whatever it looks like
      {{"--serial-keep", "program", "a.hex"}, "--serial-list and --serial-keep need --serial ADDR[:FORMAT]"},
      {{"--serial", "7FFC", "--serial-list", "l", "--serial-first", "5", "cycle", "a.hex"},
       "--serial-list hands out the list's values: --serial-name, --serial-first and --serial-step cannot go with it"},
      {{"--serial-step", "0", "program", "a.hex"}, "--serial-step needs a number (1 to 1000000)"},
      {{"--serial", "7FFC", "--serial-first", "0x001A2B000000", "program", "a.hex"}, "", "a.hex"},
      {{"--stats", "sync"}, "--stats belongs to log"},
      {{"log", "--by", "day"}, "--by needs --stats"},
      {{"log", "--stats", "--by", "week"},
       "--by takes station, port, lot, day, hour, result, operator (several joined by commas), not \"week\""},
      {{"log", "--stats", "--by", "station,port", "--by", "hour,operator"}, ""},
      {{"log", "--stats", "--by", "station,port", "--by", "station"}, "--by gives station twice"},
      {{"log", "--stats", "--by", "day,"}, "not \"\""},
      {{"log", "--result", "ok,done"}, "--result takes ok, unconfirmed, cancelled, refused, no_answer, bad_reply, "
                                       "mismatch, port_failed, stopped, bad_image, output_failed, usage, station_failed, "
                                       "internal_error, unfinished (several joined by commas), not \"done\""},
      {{"log", "--flush", "--lot", "W-1"}, "log --flush sends every row that waits for the server: it takes no"},
      {{"log", "--flush", "--json"}, "log --flush sends the rows that wait in the spool: it lists nothing"},
      {{"log", "--until", "2026-03-29T02:30"}, "--until 2026-03-29T02:30 does not exist in local time"},  // in Berlin
      {{"--json", "--events", "--stop-words", "INT=by the operator (Esc)", "--stop-words=HUP=when the window closed",
        "sync"}, ""},
      {{"--events", "sync"}, "--events needs --json"},
      {{"--json", "--events", "log"}, "--events belongs to the commands that open a port"},
      {{"--stop-words", "TERM=by the line", "log"}, "--stop-words belongs to the commands that open a port"},
      {{"--stop-words", "KILL=by force", "sync"}, "--stop-words needs SIGNAL=WORDS: INT, TERM or HUP"},
      {{"--stop-words", "by the operator", "sync"}, "--stop-words needs SIGNAL=WORDS"},
      {{"--stop-words", "int=by the operator", "sync"}, "--stop-words needs SIGNAL=WORDS"},
      {{"--stop-words", "INT=", "sync"}, "--stop-words needs SIGNAL=WORDS"},
      {{"--stop-words", "INT=" + std::string(101, 'x'), "sync"}, "--stop-words needs SIGNAL=WORDS"},
      {{"--stop-words", "HUP=closed\n\x1B[2Jfine", "sync"},
       "--stop-words HUP=closed\\n\\x1b[2Jfine: the words hold no control characters"},
      {{"--stop-words", "INT=by Esc", "--stop-words", "INT=by F10", "sync"}, "--stop-words gives INT twice"},
  };
  // --json anywhere makes a usage error an object too: the line is read on past the error.
  cli::TCliArgs json;
  EXPECT_EQ(cli::ParseCliArgs({"--delay", "x", "sync", "--json"}, json).kind, cli::rkUsage);
  EXPECT_TRUE(json.json);
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front());
    cli::TCliArgs args;
    const cli::TRunStatus status = cli::ParseCliArgs(c.argv, args);
    if (!c.says.empty()) {
      EXPECT_EQ(status.kind, cli::rkUsage);
      EXPECT_NE(status.detail.find(c.says), std::string::npos) << status.detail;
    } else {
      ASSERT_TRUE(status.Ok()) << status.detail;
      EXPECT_EQ(args.file, c.file);
      EXPECT_EQ(args.trace, c.trace);
    }
  }
  unsetenv("TZ");
  tzset();
}

// A job file: the engineer's keys under the command line's own, every fault named by its key
// and line, the job refused whole.
TEST_F(Cli, AJobFileIsTheCommandLineOfTheLineAndABadOneIsRefusedByKeyAndLine) {
  const std::string sha(64, 'a');
  const std::string good = "operation = \"cycle\"\nimage = \"fw.hex\"\nsha256 = \"" + sha +
                           "\"\nports = [\"COM1\", \"COM2\"]\nbaud = 115200\ncontroller = \"none\"\nrun-after = false\n"
                           "serial = \"7FFC\"\nserial-name = \"W-17\"\nlot = \"W-17\"\n";
  const struct {
    std::string job;
    std::vector<std::string> more;  // the command line's own
    std::string says;               // the usage error; "" when it is read
  } cases[] = {
      {good, {}, ""},
      {good, {"--baud", "9600", "-p", "COM3"}, ""},
      {good, {"log"}, ""},  // the lot's rows
      {good, {"log", "--flush"}, ""},  // the spool of the job's database
      {good, {"verify", "fw.hex"}, ""},  // the job's keys that go with verify
      {good + "six-clock = true\n", {"verify", "fw.hex"}, ""},  // a cycle's key left out of verify
      {"image = \"fw.hex\"\nsha256 = \"" + sha + "\"\nports = [\"COM1\"]\n", {}, "job.toml: operation is missing"},
      {good + "sha256 = \"12\"\n", {}, "job.toml:11: not TOML"},  // a key given twice
      {"sha256 = \"12\"\n" + good.substr(0, good.find("sha256")), {}, "job.toml:1: sha256: needs the image's SHA-256"},
      {good.substr(0, good.find("ports")) + "ports = [\"COM1\", \"\"]\n", {}, "job.toml:4: ports: --port needs"},
      {good.substr(0, good.find("ports")) + "ports = [\"--erase\"]\n", {}, "job.toml:4: ports: --port needs a COM name"},
      {good.substr(0, good.find("ports")) + "ports = [\"COM1\\u0000x\"]\n", {},
       "job.toml:4: ports: --port COM1\\x00x: a port's name holds no control characters"},
      {good + "\nbuad = 9600\n", {}, "job.toml:12: buad: no such key"},
      {good + "baud-rate = [1]\n", {}, "job.toml:11: baud-rate: no such key"},
      {"operation = \"cycle\"\nbaud = \"fast\"\n", {}, "job.toml:2: baud: needs a whole number"},
      {good.substr(0, good.find("baud")) + "baud = 9601\n", {}, "job.toml:5: baud: --baud needs a line speed"},
      // What the options say together, or what is found once they are read, at the job's line.
      {good.substr(0, good.find("serial = ")) + "serial = \"7FFC:be64\"\n", {}, "job.toml:8: serial: --serial needs ADDR"},
      {good + "serial-list = \"macs.txt\"\n", {}, "job.toml:11: serial-list: --serial-list hands out the list's values"},
      {good + "db = \"\"\n", {}, "job.toml:11: db: --db needs a file or a postgresql:// URL"},
      {good + "db = \"--no-db\"\n", {}, "job.toml:11: db: --db needs a file or a postgresql:// URL, not an option: --no-db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Write("job.toml", c.job);
    std::vector<std::string> argv{"--job", File("job.toml")};
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    cli::TCliArgs args;
    const cli::TRunStatus status = cli::ParseCliArgs(argv, args);
    if (!c.says.empty()) {
      EXPECT_EQ(status.kind, cli::rkUsage);
      EXPECT_NE(status.detail.find(c.says), std::string::npos) << status.detail;
      continue;
    }
    ASSERT_TRUE(status.Ok()) << status.detail;
    EXPECT_EQ(args.lot, args.flush ? "" : "W-17");
    if (args.id != cli::ciCycle) {  // a command of the command line's own: the job's keys it takes alone
      EXPECT_TRUE(args.serial.empty());
      EXPECT_FALSE(args.controllerGiven);
      EXPECT_FALSE(args.sixClock);
      continue;
    }
    EXPECT_EQ(args.id, cli::ciCycle);
    EXPECT_EQ(args.file, File("fw.hex"));  // beside the job
    EXPECT_EQ(args.expectSha256, sha);
    EXPECT_TRUE(args.controllerNone);
    EXPECT_FALSE(args.runAfter);
    EXPECT_EQ(args.lot, "W-17");
    EXPECT_EQ(args.serialPlace.has_value(), true);
    EXPECT_EQ(args.baud, c.more.empty() ? "115200" : "9600");
    EXPECT_EQ(args.ports.size(), c.more.empty() ? 2U : 1U);
    EXPECT_EQ(args.ports.back().name, c.more.empty() ? "COM2" : "COM3");
  }
  // A serial list and an SQLite log, as the image, lie beside the job.
  Write("job.toml", good.substr(0, good.find("serial-name")) +
                        "serial-list = \"macs.txt\"\nserial-keep = true\ndb = \"logs/station.db\"\noperator = \"ann\"\n");
  cli::TCliArgs args;
  ASSERT_TRUE(cli::ParseCliArgs({"--job", File("job.toml")}, args).Ok());
  EXPECT_EQ(args.serialList, File("macs.txt"));
  EXPECT_EQ(args.db, File("logs/station.db"));
  EXPECT_EQ(args.operatorName, "ann");
  EXPECT_TRUE(args.serialKeep);
}

// Whatever the parser takes, --help, the manual page and the completion name.
TEST_F(Cli, EveryOptionAndCommandIsInTheHelpTheManualPageAndTheCompletion) {
  const std::string man = test::ReadWholeFile(KAVEL_PACKAGING_DIR "/kavel-isp-cli.1");
  const std::string completion = test::ReadWholeFile(KAVEL_PACKAGING_DIR "/kavel-isp-cli.bash-completion");
  const auto roff = [](const std::string& name) {  // "--port" as the manual page writes it
    std::string escaped;
    for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    return escaped;
  };
  std::vector<std::string> names = cli::OptionNames();
  ASSERT_GT(names.size(), 30U);
  for (const std::string& command : cli::CommandNames()) names.push_back(command);
  for (const std::string& name : names) {
    EXPECT_TRUE(man.find(name) != std::string::npos || man.find(roff(name)) != std::string::npos)
        << name << " is not in the manual page";
    if (name == "--erase") continue;  // kept for the scripts that say it: the manual page alone names it
    EXPECT_NE(std::string(cli::kUsage).find(name), std::string::npos) << name << " is not in --help";
    EXPECT_NE(completion.find(name), std::string::npos) << name << " is not offered by the completion";
  }
}

TEST_F(Cli, APortArgumentIsDecidedOnceAsAComNameADevicePathOrANetworkPort) {
  test::TPtyPair pty(dir.Path(), "COM3");
  Write("COM4", "socket://127.0.0.1:9\n");  // an entry that holds a network port
  using P = cli::TPortArg;
  const struct {
    std::string text;
    P::TKind kind;
    std::string device, address;  // what it opens; the network port it is
  } cases[] = {
      {"COM3", P::pkComName, File("COM3"), ""},
      {"COM4", P::pkComName, File("COM4"), "socket://127.0.0.1:9"},
      {"/dev/ttyUSB7", P::pkDevice, "/dev/ttyUSB7", ""},
      {"rfc2217://bench-7:7000", P::pkNetwork, "", "rfc2217://bench-7:7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    P port;
    ASSERT_TRUE(cli::ParsePortArg(c.text, TPortMap::FromEnvironment(), port).Ok());
    EXPECT_EQ(port.kind, c.kind);
    EXPECT_EQ(port.name, c.text);
    EXPECT_EQ(port.device, c.device);
    EXPECT_EQ(port.address, c.address);
    EXPECT_EQ(port.RawTcp(), c.text == "COM4");
  }
}

// What a text from outside (a name, another program's message) becomes in JSON, and on a
// terminal: valid UTF-8 either way, and nothing a terminal would take for a command.
TEST_F(Cli, JsonAndTerminalTextsAreValidUtf8AndHoldNoControlsWhateverTheirBytes) {
  const struct {
    std::string text, json, printable;
  } cases[] = {
      {"a \"b\" \\ \n\r\t\x01\x7F", "\"a \\\"b\\\" \\\\ \\n\\r\\t\\u0001\x7F\"", "a \"b\" \\ \\n\\r\\t\\x01\\x7f"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",  // two to four bytes, up to U+10FFFF
       "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"\xFF\x80", "\"\\u00ff\\u0080\"", "\\xff\\x80"},                     // no lead byte
      {"\xC0\xAF\xE0\x80\xAF\xF0\x8F\xBF\xBF",  // '/' and U+FFFF, overlong
       "\"\\u00c0\\u00af\\u00e0\\u0080\\u00af\\u00f0\\u008f\\u00bf\\u00bf\"",
       "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x8f\\xbf\\xbf"},
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\"", "\\xed\\xa0\\x80"},         // a surrogate
      {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xE2\x82" "A\xE2\x82", "\"\\u00e2\\u0082A\\u00e2\\u0082\"", "\\xe2\\x82A\\xe2\\x82"},  // cut short
      // A screen cleared, by ESC and by the C1 control CSI (U+009B); U+00A0 is a character.
      {"\x1B[2J\xC2\x9B" "2J\xC2\xA0", "\"\\u001b[2J\xC2\x9B" "2J\xC2\xA0\"", "\\x1b[2J\\u009b2J\xC2\xA0"},
      // A line turned around (U+202E) or holding what cannot be seen (U+200B ...), each of the
      // kind at its ends; U+200A, U+2010, U+2065 and U+FEFE are characters of their own.
      {"a\xE2\x80\xAE" "b\xD8\x9C\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\xA8\xE2\x81\xA0\xE2\x81\xA4\xE2\x81\xA6\xE2\x81\xA9\xEF\xBB\xBF",
       "\"a\xE2\x80\xAE" "b\xD8\x9C\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\xA8\xE2\x81\xA0\xE2\x81\xA4\xE2\x81\xA6\xE2\x81\xA9\xEF\xBB\xBF\"",
       "a\\u202eb\\u061c\\u200b\\u200f\\u2028\\u2060\\u2064\\u2066\\u2069\\ufeff"},
      {"\xE2\x80\x8A\xE2\x80\x90\xE2\x81\xA5\xEF\xBB\xBE", "\"\xE2\x80\x8A\xE2\x80\x90\xE2\x81\xA5\xEF\xBB\xBE\"",
       "\xE2\x80\x8A\xE2\x80\x90\xE2\x81\xA5\xEF\xBB\xBE"},
  };
  for (const auto& c : cases) {
    // A JSON reader gets the text of c.json; what is written is UTF-8 with no control in it.
    const std::string json = cli::Json(c.text);
    EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::parse(c.json)) << c.text;
    for (std::size_t at = 0, length = 0; at < json.size(); at += length) {
      length = static_cast<unsigned char>(json[at]) < 0x80 ? 1 : Utf8Length(std::string_view(json).substr(at));
      ASSERT_GT(length, 0U) << json;
      EXPECT_GE(static_cast<unsigned char>(json[at]), 0x20) << json;
    }
    EXPECT_EQ(Printable(c.text), c.printable) << c.text;
  }
}

TEST_F(Cli, ImagesThatCannotBeRightAreRefusedBeforeAnythingIsSent) {
  // A HEX image of 1000 bytes: 63 data records and the end record.
  const std::string bin = Write("k.bin", std::string(1000, '\x3C'));
  ASSERT_EQ(std::system(("objcopy -I binary -O ihex " + bin + " " + File("k.hex")).c_str()), 0);
  const std::string hex = test::ReadWholeFile(File("k.hex"));
  std::string firstTen, withNul = hex;
  for (std::size_t at = 0, n = 0; n < 10; ++n) at = hex.find('\n', at) + 1, firstTen = hex.substr(0, at);
  withNul.insert(firstTen.size() - 8, 1, '\0');  // on line 10, the file goes on after it
  ASSERT_EQ(mkfifo(File("f.hex").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", File("z.hex"));
  ASSERT_EQ(truncate(Write("sparse.hex", "").c_str(), 2LL << 30), 0);
  const struct {
    std::string file;
    std::vector<std::string> command;
    std::string says;
  } cases[] = {
      {Write("cut.hex", firstTen), {"--yes", "cycle"}, "cut.hex\" has no end-of-file record (:00000001FF)"},
      {Write("nul.hex", withNul), {"program"}, "nul.hex\", line 10: holds the byte 0x00"},
      {Write("empty.bin", ""), {"--yes", "cycle"}, "empty.bin\" is empty"},
      {Write("eof.hex", ":00000001FF\n"), {"program"}, "eof.hex\" holds no data to program"},
      {Write("after.hex", ":00000001FF\n:0100000042BD\n"), {"program"}, "line 2: a record after the end-of-file record of line 1"},
      {File("f.hex"), {"program"}, "f.hex\": it is a FIFO"},
      {File("z.hex"), {"program"}, "z.hex\": it is a device"},
      {File("sparse.hex"), {"program"}, "holds more than 16777216 bytes"},
      {Write("README.md", "# Firmware\n"), {"program"}, "README.md\" is a HEX or a BIN image"},
  };
  Sim({"--ktn"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.command;
    args.push_back(c.file);
    const TRun run = Run(args, 5000);  // at once: nothing may block or read for long
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  StopSims();
  EXPECT_NE(Report().find("records=0\n"), std::string::npos) << Report();
  EXPECT_NE(Report().find("controller_suspended=0\n"), std::string::npos) << Report();
}

TEST_F(Cli, ImagesAreKnownByNameOrContentAndSentAsChecked) {
  std::string spaced;  // blank lines inside and after, and LF CR line ends
  for (char ch : test::ReadWholeFile(blinkHex)) spaced += ch == '\n' ? std::string("\n\r\n") : std::string(1, ch);
  const std::vector<std::vector<std::string>> runs = {
      {"program", Write("spaced.hex", spaced)},
      {"program", Write("blink.ihx", test::ReadWholeFile(blinkHex))},   // SDCC's name
      {"program", Write("firmware.txt", test::ReadWholeFile(blinkHex))},  // HEX by content
      {"program", "--", Write("-x.hex", test::ReadWholeFile(blinkHex))},
      {"--format", "bin", "program", Write("firmware.dat", blink)},
  };
  Sim();
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    const TRun run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  StopSims();
  EXPECT_EQ(Flash().substr(0, blink.size()), blink);  // and each run read it back
}

TEST_F(Cli, ProgressLinesWithoutATerminalAndNoneWhenQuiet) {
  Sim();
  const std::string image = Write("image.bin", std::string(1000, '\x5A'));  // 63 records + end
  const TRun run = Run({"--no-confirm", "--no-verify", "--delay", "5", "program", image});
  EXPECT_EQ(run.status, 0);
  for (const char* line : {"programming 1% (1/64 records)", "programming 50% (32/64 records)",
                           "programming 100% (64/64 records)"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
  }
  EXPECT_NE(run.err.find("erasing the blocks the image touches: 0\n"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 12);  // the erase, then a line a tenth
  EXPECT_EQ(run.out, "sent 64 records (1000 bytes), not confirmed\n");
  const TRun quiet = Run({"--quiet", "program", image});  // read back too, quietly
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
}

TEST_F(Cli, ACycleAtATerminalSuspendsAsksAndSendsWhatWasChecked) {
  // The operator's terminal: the jumper prompt waits for Enter there.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const std::string firmware = Write("fw.hex", test::ReadWholeFile(blinkHex));
  const struct {
    const char* answer;  // typed at the prompt
    int status;
    std::string says, controller;  // the controller is suspended before the first prompt, and stays so
  } cases[] = {
      {"\x04", 130,
       "stopped: no answer at the jumper prompt: stopped before the chip was made ready: nothing was sent to the chip",
       "is still suspended: resume it from its management program"},
      {"\n", 0, "line speed: ", "is suspended: resume it from its management program"},
  };
  Sim({"--ktn", "--full-erase-ms", "100"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    test::TStdio io;
    io.in = terminal;
    io.out = open(File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    io.err = open(File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t cli = test::StartProcessWith(KAVEL_CLI_EXE, {"--no-verify", "cycle", firmware}, io);
    close(io.out);
    close(io.err);
    ASSERT_TRUE(test::WaitForText(File("err"),
                                  "Set the boot jumper (Download Mode) and reset the chip (its uP Reset button).\n"
                                  "Enter to go on, Ctrl-C to stop: ",
                                  10000));
    Write("fw.hex", "garbage, written after the check\n");  // what was checked is what goes out
    ASSERT_EQ(write(master, c.answer, 1), 1);
    EXPECT_EQ(test::WaitExit(cli, 30000), c.status);
    const std::string err = test::ReadWholeFile(File("err"));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find(c.controller), std::string::npos) << err;
    if (c.status == 0) {
      EXPECT_EQ(test::ReadWholeFile(File("out")), "programmed and locked " + firmware + ": 17 records (152 bytes)\n");
    }
    Write("fw.hex", test::ReadWholeFile(blinkHex));
  }
  StopSims();
  close(terminal);
  close(master);
  EXPECT_EQ(Flash().substr(0, blink.size()), blink);
  // The one cycle alone: set-clock, the device id for the station's log, erase, 17 image
  // records, status byte, three security bits.
  for (const char* line : {"security1=1\nsecurity2=1\nsecurity3=1\nstatus=00\n", "records=24\n",
                           "controller_suspended=1\n"}) {
    EXPECT_NE(Report().find(line), std::string::npos) << Report();
  }
}

TEST_F(Cli, SignalsStopBetweenRecordsReleaseThePortAndPutTheSpeedBack) {
  const struct {
    int signal, status;
    std::vector<std::string> args;
    std::string wait, says;  // what the signal waits for on standard error; what is said then
    bool twice = false;      // a second signal, later: at once
  } cases[] = {
      // The chip answers only at 9600, so the search ends there after the fast speeds, and the
      // records go out at 9600, each awaiting its reply.
      {SIGINT, 130, {}, "programming 0%", "stopped by Ctrl-C: stopped after "},
      {SIGTERM, 143, {}, "programming 0%", "stopped by SIGTERM: stopped after "},
      {SIGHUP, 129, {}, "programming 0%", "stopped by SIGHUP: stopped after "},
      {SIGINT, 130, {"--delay", "0"}, "", "stopped by Ctrl-C: stopped during the speed search"},
      // The erase of the image's block takes 1.5 s: the first Ctrl-C waits for it, a second
      // one does not, and still says the board's number and marks its row stopped.
      // (Waited for by its event, which comes just before the erase goes out: the first
      // signal follows 0.1 s later, the second 0.6 s after the first is acknowledged.)
      {SIGINT, 130, {"--json", "--events", "--serial", "7FFC"}, R"("step":"erase")", "stopped at once, while erasing", true},
      // A boot entry stops between its steps and within its pauses.
      {SIGTERM, 143, {"--json", "--boot-entry", "10000,10000,10000,10000"}, "",
       "stopped by SIGTERM: stopped during the boot entry: nothing was sent to the chip"},
  };
  Sim({"--speeds", "9600", "--reply-delay", "2", "--block-erase-ms", "1500"});  // a run of some seconds
  const std::string image = Write("image.bin", std::string(16384, '\x11'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"program", image});
    Write("err", "");
    const pid_t cli = Start(args);
    if (c.wait.empty()) {
      usleep(300 * 1000);
    } else {
      ASSERT_TRUE(test::WaitForText(File(c.wait.starts_with("\"step\"") ? "out" : "err"), c.wait, 10000));
      if (c.twice) usleep(100 * 1000);
    }
    kill(cli, c.signal);
    if (c.twice) {  // heard, and later than the same request's echo (0.5 s)
      ASSERT_TRUE(test::WaitForText(File("err"), "stopping after this step", 3000));
      usleep(600 * 1000);
      kill(cli, c.signal);
    }
    EXPECT_EQ(test::WaitExit(cli, 3000), c.status);
    const std::string err = test::ReadWholeFile(File("err"));
    EXPECT_NE(err.find("stopping after this step (a second Ctrl-C stops at once)\n"), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    if (c.twice) {
      const std::string out = test::ReadWholeFile(File("out"));
      EXPECT_NE(out.find("\"result\":\"stopped\",\"exit\":130,\"serial\":"), std::string::npos);
      // Said from the signal's handler, after the events: the last line, JSON as any other.
      const auto result = nlohmann::json::parse(out.substr(out.rfind('\n', out.size() - 2) + 1));
      EXPECT_EQ(result["class"], "board");
      EXPECT_EQ(result["diagnosis"], nlohmann::json::array({result["message"]}));
      // Made by the builder of every result: how it was stopped, and the fields of any other.
      EXPECT_EQ(result["message"].get<std::string>().rfind("stopped by Ctrl-C: stopped at once, while erasing", 0), 0U);
      EXPECT_TRUE(result.contains("seconds") && result.contains("file") && result["verified"] == false) << result;
      const std::string log = Run({"log", "--csv"}).out;
      EXPECT_NE(log.find(",stopped,130,"), std::string::npos) << log;
      continue;  // ended at once: the line is left as it was
    }
    // One result, whatever the stop.
    const std::string out = test::ReadWholeFile(File("out"));
    if (!c.args.empty() && c.args.front() == "--json") {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    EXPECT_EQ(err.find("stopped after 0 of"), std::string::npos) << err;  // it was programming, if at all
    // The line is back at its speed, and the port is free at once.
    const int fd = open(ReadLinkText(File("COM1")).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(GetLineSpeed(fd), 9600u);
    close(fd);
  }
  EXPECT_EQ(Run({"sync"}).status, 0);
}

TEST_F(Cli, OutputsThatCannotBeWrittenFailAndTheLineNeverHearsThem) {
  Sim();
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  close(pipeFds[0]);  // nobody reads it
  const struct {
    const char* name;
    std::vector<std::string> args;
    int out, err;
    int status;
    long fileSizeLimit = -1;
  } cases[] = {
      {"results to a closed descriptor", {"--trace", File("trace"), "info"}, test::TStdio::kClosed, test::TStdio::kNull, 1},
      {"results to a full disk", {"info"}, full, test::TStdio::kNull, 1},
      {"progress to a closed descriptor", {"program", blinkHex}, test::TStdio::kNull, test::TStdio::kClosed, 0},
      {"progress to a pipe nobody reads", {"program", blinkHex}, test::TStdio::kNull, pipeFds[1], 0},
      // Past the file size limit: the write fails (no SIGXFSZ kills the run) and says so.
      {"a trace that cannot be written", {"--no-db", "--trace", File("short"), "program", blinkHex},
       test::TStdio::kNull, test::TStdio::kNull, 1, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TStdio io;
    io.out = c.out;
    io.err = c.err;
    io.fileSizeLimit = c.fileSizeLimit;
    EXPECT_EQ(test::WaitExit(test::StartProcessWith(KAVEL_CLI_EXE, c.args, io), 30000), c.status);
  }
  close(full);
  close(pipeFds[1]);
  const std::string trace = test::ReadWholeFile(File("trace"));
  EXPECT_NE(trace.find(" > 115200 ':020000050000F9'"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Manufacturer"), std::string::npos) << trace;
  StopSims();
  EXPECT_EQ(Flash().substr(0, blink.size()), blink);
}

TEST_F(Cli, ReadingBackProvesWhatWasWrittenAndNeverLocksABadImage) {
  std::string weak = blink;
  weak[0x10] = static_cast<char>(weak[0x10] | 0x01);  // the cell keeps its lowest bit
  const std::string other = Write("other.bin", std::string(152, '\x10'));
  const struct {
    std::vector<std::string> sim;  // a new simulator with these options, or {"-"}: the same
    std::vector<std::string> cli;
    int status;
    std::string says;
  } cases[] = {
      {{"--weak-cell", "0010", "--full-erase-ms", "100"}, {"program", blinkHex}, 1,
       "verify failed at 0010: written 02, read 03; 1 of 152 bytes differ"},
      {{"-"}, {"--yes", "cycle", blinkHex}, 1, "The chip was left unlocked"},
      {{"-"}, {"verify", blinkBin}, 1, "verify failed at 0010"},
      {{"-"}, {"--expect-device", "C3", "program", other}, 1, "the chip's device id is C2, not C3 as expected"},
      {{"-"}, {"read", File("flash.bin"), "--range", "0-0x97"}, 0, "read 0000-0097 into"},
      {{}, {"program", blinkBin}, 0, ""},
      {{"-"}, {"program", "--no-erase", other}, 1, "Bits that should be 1 read 0: the flash held data where the image goes"},
      {{"-"}, {"--expect-device", "c2", "program", other}, 0, "erasing the blocks the image touches: 0"},
      {{"--security", "2"}, {"read", File("locked.hex")}, 1, "the chip refused to show its flash: security bit 2 is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli.back());
    if (c.sim != std::vector<std::string>{"-"}) {
      if (!sims.empty()) {
        StopSims();  // no chip here was ever locked: a bad image never is
        EXPECT_NE(Report().find("security1=0\nsecurity2=0\nsecurity3=0\n"), std::string::npos) << Report();
      }
      Sim(c.sim);
    }
    const TRun run = Run(c.cli);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.Both().find(c.says), std::string::npos) << run.err;
    if (c.cli.front() == "read" && c.status == 0) { EXPECT_EQ(test::ReadWholeFile(File("flash.bin")), weak); }
  }
  EXPECT_FALSE(std::filesystem::exists(File("locked.hex")));  // nothing read, nothing written
  StopSims();
}

TEST_F(Cli, ReadWritesWhereItsLinksLeadAndKeepsTheFilesModeAndOwner) {
  const std::string old = Write("old.bin", "old");
  ASSERT_EQ(chmod(old.c_str(), 0604), 0);
  ASSERT_EQ(chown(old.c_str(), 1, 1), 0);  // someone else's
  std::filesystem::create_directory(File("sub"));
  for (const auto& [link, to] : std::vector<std::pair<std::string, std::string>>{
           {"one.bin", "old.bin"}, {"two.bin", "one.bin"}, {"dangling.bin", "sub/made.bin"}, {"proc.bin", "/proc/k.bin"}})
    std::filesystem::create_symlink(to, File(link));
  const mode_t umaskWas = umask(002);
  const struct {
    std::string link, file;  // the name given; the file that then holds the flash ("": none)
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"two.bin", old, 0604, 1},                               // through two links; kept as it was
      {"dangling.bin", File("sub/made.bin"), 0664, getuid()},  // the file it names, made as new files are
      {"proc.bin", "", 0, 0},                                  // nothing can be made there: all is left
  };
  Sim({"--flash-in", blinkBin});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const TRun run = Run({"read", File(c.link), "--range", "0-F"});
    EXPECT_EQ(run.status, c.file.empty() ? 1 : 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(File(c.link)));
    if (c.file.empty()) continue;
    EXPECT_EQ(test::ReadWholeFile(c.file), blink.substr(0, 16));
    struct stat st {};
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
  }
  umask(umaskWas);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))  // no file of its own left
    EXPECT_EQ(e.path().filename().string().find(".bin."), std::string::npos) << e.path();
}

TEST_F(Cli, PortsInfoTraceAndEraseForAnImage) {
  Sim({"--manufacturer-id", "2A", "--flash-in", Write("old.bin", std::string(65536, '\0'))});
  EXPECT_NE(Run({"ports"}).out.find("COM1\t" + std::filesystem::canonical(File("COM1")).string() + "\n"),
            std::string::npos);
  const TRun info = Run({"--trace", File("trace"), "info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out,
            "Manufacturer id: 2A\nDevice id: C2\nBoot code version: 1F\nSecurity 1: OFF\n"
            "Security 2: OFF\nSecurity 3: OFF\nStatus: FF\n");
  const std::string trace = test::ReadWholeFile(File("trace"));
  for (const char* line : {" > 115200 'U'\n", " < 115200 'U'\n", " > 115200 ':020000050000F9'\n",
                           " < 115200 ':020000050000F92A.'\n"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << trace;
  }
  // Data at 0000 and at 5FF8-6007 (blocks 5 and 6).
  const std::string hex = Write("two.hex", ":020000000102FB\n:105FF8000102030405060708090A0B0C0D0E0F1011\n:00000001FF\n");
  const TRun erase = Run({"erase", "--for", hex});
  EXPECT_EQ(erase.status, 0) << erase.err;
  EXPECT_EQ(erase.out, "erased blocks 0 5 6\n");
  StopSims();
  const std::string flash = Flash();
  ASSERT_EQ(flash.size(), 65536u);
  for (int block = 0; block < 16; ++block) {
    const bool erased = block == 0 || block == 5 || block == 6;
    EXPECT_EQ(static_cast<unsigned char>(flash[static_cast<std::size_t>(block) * 4096 + 100]), erased ? 0xFF : 0x00)
        << block;
  }
}

TEST_F(Cli, TraceFilesOfSeveralPortsNeverMeetEachOtherTheImageOrAPort) {
  EXPECT_EQ(cli::TracePaths("t", {"COM1", "COM2"}), (std::vector<std::string>{"t.COM1", "t.COM2"}));
  EXPECT_EQ(cli::TracePaths("t", {"/a/ttyX", "/b/ttyX", "COM1"}),
            (std::vector<std::string>{"t.1.ttyX", "t.2.ttyX", "t.COM1"}));
  EXPECT_EQ(cli::TracePaths("t", {"COM1", "COM1"}), (std::vector<std::string>{"t.1.COM1", "t.2.COM1"}));
  const std::string image = Write("fw.hex", "x");
  std::filesystem::create_symlink(image, File("alias"));
  EXPECT_EQ(cli::OutputConflict({File("alias")}, image, Ports({"COM1"})).kind, cli::rkUsage);
  std::filesystem::create_symlink("later", File("pointer"));  // the trace would be made where it leads
  EXPECT_EQ(cli::OutputConflict({File("later"), File("pointer")}, image, Ports({"COM1"})).kind, cli::rkUsage);
  test::TPtyPair pty(dir.Path(), "COM3");
  EXPECT_EQ(cli::OutputConflict({File("COM3")}, "", Ports({"COM3"})).kind, cli::rkUsage);
  EXPECT_TRUE(cli::OutputConflict({File("new")}, image, Ports({"COM3"})).Ok());
}

TEST_F(Cli, SeveralPortsAtOnceAndTheWorstStatus) {
  Sim({}, "COM1");
  Sim({}, "COM2");
  test::TStdio io;  // started as some shells leave it: SIGCHLD ignored
  io.out = open(File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  io.err = open(File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  io.ignoreChildSignals = true;
  const pid_t cli = test::StartProcessWith(
      KAVEL_CLI_EXE, {"--port", "COM1", "--port", "COM2", "--port", "COM9", "program", blinkBin}, io);
  close(io.out);
  close(io.err);
  EXPECT_EQ(test::WaitExit(cli, 30000), 3);  // COM9 is not there; the others are programmed all the same
  const std::string err = test::ReadWholeFile(File("err"));
  EXPECT_NE(err.find("COM9: cannot open COM9"), std::string::npos) << err;
  EXPECT_NE(err.find("COM1: programming 100%"), std::string::npos) << err;
  EXPECT_NE(err.find("COM2: programming 100%"), std::string::npos) << err;
  StopSims();
  for (const char* port : {"COM1", "COM2"}) EXPECT_EQ(Flash(port).substr(0, blink.size()), blink) << port;
}

TEST_F(Cli, ChildrenStopWithTheirParentAndOneKilledIsNamed) {
  Sim({"--reply-delay", "2"}, "COM1");  // runs of some seconds, to be stopped in
  Sim({"--reply-delay", "2"}, "COM2");
  const std::string big = Write("image.bin", std::string(16384, '\x22'));
  const auto children = [](pid_t parent) {
    std::istringstream list(test::ReadWholeFile("/proc/" + std::to_string(parent) + "/task/" +
                                                std::to_string(parent) + "/children"));
    std::vector<pid_t> pids;
    for (pid_t p; list >> p;) pids.push_back(p);
    std::sort(pids.begin(), pids.end());  // started in port order
    return pids;
  };
  // The parent killed: each child stops between records, puts its line back and lets go,
  // saying why in its words, its JSON object and its row.
  Write("err", "");
  pid_t cli = Start({"--json", "--port", "COM1", "--port", "COM2", "program", big});
  ASSERT_TRUE(test::WaitForText(File("err"), "COM1: programming 0%", 10000));
  ASSERT_TRUE(test::WaitForText(File("err"), "COM2: programming 0%", 10000));
  kill(cli, SIGKILL);
  EXPECT_EQ(test::WaitExit(cli, 3000), -1);
  const std::string why = "stopped: the main kavel-isp-cli process ended: stopped after ";
  EXPECT_TRUE(test::WaitForText(File("err"), "COM1: " + why, 3000));
  EXPECT_TRUE(test::WaitForText(File("err"), "COM2: " + why, 3000));
  std::string out = test::ReadWholeFile(File("out"));
  for (int i = 0; i < 300 && std::count(out.begin(), out.end(), '\n') < 2; ++i) {
    usleep(10000);
    out = test::ReadWholeFile(File("out"));
  }
  std::istringstream objects(out);
  int said = 0;
  for (std::string line; std::getline(objects, line); ++said)
    EXPECT_TRUE(nlohmann::json::parse(line)["message"].get<std::string>().starts_with(why)) << line;
  EXPECT_EQ(said, 2);
  std::istringstream rows(Run({"log", "--json"}).out);
  said = 0;
  for (std::string line; std::getline(rows, line); ++said)
    EXPECT_TRUE(nlohmann::json::parse(line)["reason"].get<std::string>().starts_with(why)) << line;
  EXPECT_EQ(said, 2);
  // A child killed on its own: its port and the signal are named, and it counts as failed.
  Write("err", "");
  cli = Start({"--json", "--port", "COM1", "--port", "COM2", "program", Write("small.bin", std::string(4096, '\x44'))});
  ASSERT_TRUE(test::WaitForText(File("err"), "COM1: programming ", 10000));
  const std::vector<pid_t> pids = children(cli);
  ASSERT_EQ(pids.size(), 2u);
  kill(pids[0], SIGKILL);
  EXPECT_EQ(test::WaitExit(cli, 10000), 1);
  const std::string err = test::ReadWholeFile(File("err"));
  EXPECT_NE(err.find("COM1: ended by SIGKILL; what it did is not known"), std::string::npos) << err;
  EXPECT_NE(err.find("COM2: programming 100%"), std::string::npos) << err;
  // Each port one object: the killed one's said by the main process, a board's whose end is
  // not known.
  std::map<std::string, nlohmann::json> results;
  std::istringstream killed(test::ReadWholeFile(File("out")));
  for (std::string line; std::getline(killed, line);) {
    const auto object = nlohmann::json::parse(line);
    EXPECT_TRUE(results.emplace(object["port"], object).second) << line;
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results["COM1"]["result"], "cancelled");
  EXPECT_EQ(results["COM1"]["class"], "board");
  EXPECT_EQ(results["COM2"]["result"], "ok");
  EXPECT_EQ(Run({"--port", "COM1", "--port", "COM2", "sync"}).status, 0);
}

// Each port's lines of --json --events: its steps in the order they were taken, each step's
// progress rising to its end, its number once drawn, and its one result object last. Every
// line is JSON of its own, however many ports write at once.
TEST_F(Cli, EventsTellEachPortsStepsProgressAndNumberBeforeItsOneResult) {
  using TJson = nlohmann::json;
  struct TPortWants {
    std::vector<std::string> steps;
    const char* result;
    const char* resultClass;
    std::string diagnosis;  // found in one of its lines; "" for none at all
    bool serial = false;    // a serial event, matching the result's
  };
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> sims;  // port, simulator options
    std::vector<std::string> cli;
    int status;
    std::map<std::string, TPortWants> ports;
  } cases[] = {
      {"a board programmed with its number",
       {{"COM1", {}}},
       {"--db", File("events.db"), "program", "--serial", "7FFC", blinkBin},
       0,
       {{"COM1", {{"sync", "erase", "program", "verify"}, "ok", "board", "", true}}}},
      {"a cycle in 6-clock mode: its locking one step",
       {{"COM1", {"--full-erase-ms", "100"}}},
       {"--no-db", "--yes", "--controller", "none", "cycle", "--six-clock", blinkHex},
       0,
       {{"COM1", {{"sync", "erase", "program", "six_clock", "verify", "lock"}, "ok", "board", ""}}}},
      {"a setting alone", {{"COM1", {}}}, {"set-status0"}, 0, {{"COM1", {{"sync", "status_byte"}, "ok", "board", ""}}}},
      // The second port's number waits for the first port's chip, which never answers.
      {"a port waiting for the number of the one before it",
       {{"COM1", {"--speeds", "110"}}, {"COM2", {}}},
       {"-p", "COM1", "-p", "COM2", "--db", File("events.db"), "program", "--serial", "7FFC", blinkBin},
       1,
       {{"COM1", {{"sync"}, "no_answer", "board", "Check: the chip in its boot loader (the Download Mode jumper set"}},
        {"COM2", {{"sync", "number", "erase", "program", "verify"}, "ok", "board", "", true}}}},
      {"a port that cannot be opened", {}, {"-p", "COM9", "sync"}, 3,
       {{"COM9", {{}, "port_failed", "station", "cannot open COM9"}}}},
      {"the log out of reach, before any port is touched",
       {{"COM1", {}}, {"COM2", {}}},
       {"-p", "COM1", "-p", "COM2", "--db", File("no/such/folder/station.db"), "program", blinkBin},
       5,
       {{"COM1", {{}, "station_failed", "station", "no/such/folder/station.db"}},
        {"COM2", {{}, "station_failed", "station", "no/such/folder/station.db"}}}},
      {"a sequence used up", {{"COM1", {}}},
       {"--db", File("events.db"), "program", "--serial", "7FFF:bytes1", "--serial-first", "256", blinkBin}, 5,
       {{"COM1", {{}, "station_failed", "station", "the serial sequence default is used up"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [port, options] : c.sims) Sim(options, port);
    std::vector<std::string> args{"--json", "--events"};
    args.insert(args.end(), c.cli.begin(), c.cli.end());
    const TRun run = Run(args);
    StopSims();
    EXPECT_EQ(run.status, c.status) << run.err;
    std::map<std::string, std::vector<TJson>> lines;  // by port, in order
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
      const TJson object = TJson::parse(line);
      lines[object["port"].get<std::string>()].push_back(object);
    }
    ASSERT_EQ(lines.size(), c.ports.size()) << run.out;
    for (const auto& [port, wants] : c.ports) {
      SCOPED_TRACE(port);
      const std::vector<TJson>& said = lines[port];
      ASSERT_FALSE(said.empty()) << run.out;
      const TJson& result = said.back();
      EXPECT_EQ(result["schema"], 1);
      EXPECT_EQ(result["result"], wants.result);
      EXPECT_EQ(result["class"], wants.resultClass);
      if (wants.diagnosis.empty()) {
        EXPECT_EQ(result["diagnosis"], TJson::array());
      } else {
        EXPECT_EQ(result["diagnosis"][0], result["message"]);
        EXPECT_NE(result["diagnosis"].dump().find(wants.diagnosis), std::string::npos) << result;
      }
      std::vector<std::string> steps;
      std::size_t progressOfStep = 0, lastDone = 0, total = 0;
      bool serialSaid = false;
      for (std::size_t i = 0; i + 1 < said.size(); ++i) {
        const TJson& event = said[i];
        ASSERT_TRUE(event.contains("event")) << event << " before the result";
        if (event["event"] == "step") {
          // The step before ran to its end when the run went well.
          if (result["result"] == "ok") {
            EXPECT_EQ(lastDone, total) << steps.back();
          }
          steps.push_back(event["step"]);
          EXPECT_FALSE(event["text"].get<std::string>().empty());
          progressOfStep = lastDone = total = 0;
        } else if (event["event"] == "progress") {
          ASSERT_FALSE(steps.empty());
          EXPECT_EQ(event["step"], steps.back());
          const auto done = event["done"].get<std::size_t>();
          if (total != 0) {
            EXPECT_EQ(event["total"].get<std::size_t>(), total);
          }
          total = event["total"];
          EXPECT_GT(done, lastDone);
          EXPECT_LE(done, total);
          EXPECT_LE(++progressOfStep, 101u);
          lastDone = done;
        } else {
          EXPECT_EQ(event["event"], "serial");
          EXPECT_EQ(event["serial"], result["serial"]);
          EXPECT_EQ(std::count(steps.begin(), steps.end(), "erase"), 0) << "a number is drawn before the erase";
          serialSaid = true;
        }
      }
      if (result["result"] == "ok") {
        EXPECT_EQ(lastDone, total) << "the last step ran to its end";
      }
      EXPECT_EQ(steps, wants.steps);
      EXPECT_EQ(serialSaid, wants.serial);
    }
  }
}

// --stop-words: a run stopped by that signal says so in the front end's words, in its message,
// its diagnosis and its row in the log; the other signals keep their own.
TEST_F(Cli, StopWordsSayHowAFrontEndStoppedTheRun) {
  const std::string big = Write("image.bin", std::string(16384, '\x55'));
  const struct {
    int signal, status;
    std::string says;
  } cases[] = {
      {SIGHUP, 129, "stopped when the window closed: stopped after "},
      {SIGTERM, 143, "stopped by SIGTERM: stopped after "},
  };
  Sim({"--reply-delay", "2"});  // a run of some seconds
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Write("err", "");
    const pid_t cli = Start({"--json", "--stop-words", "INT=by the operator (Esc)", "--stop-words",
                             "HUP=when the window closed", "--db", File("stop.db"), "program", big});
    ASSERT_TRUE(test::WaitForText(File("err"), "programming 0%", 10000));
    kill(cli, c.signal);
    EXPECT_EQ(test::WaitExit(cli, 5000), c.status);
    EXPECT_NE(test::ReadWholeFile(File("err")).find(c.says), std::string::npos);
    const auto result = nlohmann::json::parse(test::ReadWholeFile(File("out")));
    EXPECT_TRUE(result["message"].get<std::string>().starts_with(c.says)) << result;
    EXPECT_EQ(result["diagnosis"][0], result["message"]);
    EXPECT_EQ(result["class"], "board");
    std::istringstream rows(Run({"log", "--json", "--db", File("stop.db")}).out);
    std::string last;
    for (std::string row; std::getline(rows, row);) last = row;
    EXPECT_EQ(nlohmann::json::parse(last)["reason"], result["message"]);
  }
}

// The simulator as an RFC 2217 server whose DTR and RTS reach the chip's RST and /PSEN,
// reached through a COM name.
TEST_F(Cli, TheBootLoaderEnteredOverTheModemLinesOfANetworkPort) {
  struct Case {
    const char* name;
    std::vector<std::string> sim, cli;
    int status;
    std::string says, chip;  // in the output; in the simulator's report
  };
  const Case cases[] = {
      {"a chip in its application hears nothing", {}, {"--baud", "9600", "sync"}, 1, "not synchronized",
       "running=application\nresets=0"},
      {"the usual wiring, the speed searched across the network", {}, {"--boot-entry", "dtr-rts", "program", blinkBin},
       0, "programmed 11 records (152 bytes), verified", "speed=115200\nrunning=bootloader\nresets=1"},
      {"an inverting board not said", {"--invert-dtr"}, {"--baud", "9600", "--boot-entry", "dtr-rts", "sync"}, 1,
       "not synchronized", "running=reset\nresets=1"},
      // (The port opens with DTR off, which this board's chip takes for a reset.)
      {"an inverting board said", {"--invert-dtr"},
       {"--baud", "9600", "--boot-entry", "dtr-rts", "--invert-dtr", "sync"}, 0, "synchronized at 9600 bit/s",
       "running=bootloader\nresets=2"},
      // Its levels stay through every speed the search tries.
      {"an inverting board, the speed searched", {"--invert-dtr", "--speeds", "9600"},
       {"--boot-entry", "dtr-rts", "--invert-dtr", "sync"}, 0, "synchronized at 9600 bit/s",
       "running=bootloader\nresets=2"},
      {"a sequence of its own", {}, {"--baud", "9600", "--boot-entry", "dtr=1,rts=1,20,dtr=0,20,rts=0", "sync"}, 0,
       "synchronized at 9600 bit/s", "running=bootloader\nresets=1"},
      {"a cycle asks nothing and ends with the chip in its application", {"--full-erase-ms", "50"},
       {"--baud", "9600", "--boot-entry", "dtr-rts", "--run-after", "cycle", blinkHex}, 0, "",  // no --yes: no prompt
       "security3=1\nstatus=00\n"},  // reset with /PSEN high and status 0: the application, below
      {"a failed run leaves it in the boot loader", {"--security", "1"},
       {"--boot-entry", "dtr-rts", "--run-after", "program", blinkBin}, 1, "the chip refused to erase block 0",
       "running=bootloader\nresets=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int tcp = test::FreeTcpPort();
    std::vector<std::string> args{"--rfc2217", std::to_string(tcp), "--need-entry", "--report", File("COM1.report"),
                                  "--flash-out", File("COM1.flash")};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    sims.push_back(test::StartProcess(KAVEL_SIM_EXE, args, File("sim.out")));
    ASSERT_TRUE(test::WaitForText(File("sim.out"), "rfc2217://", 5000));
    // A COM name whose entry holds the address stands for it.
    Write("COM4", "rfc2217://127.0.0.1:" + std::to_string(tcp) + "\n");
    std::vector<std::string> cli{"-p", "COM4"};
    if (&c == cases) { EXPECT_NE(Run({"ports"}).out.find("COM4\trfc2217://127.0.0.1:"), std::string::npos); }
    cli.insert(cli.end(), c.cli.begin(), c.cli.end());
    const TRun run = Run(cli);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.Both().find(c.says), std::string::npos) << run.out << run.err;
    StopSims();
    EXPECT_NE(Report().find(c.chip), std::string::npos) << Report();
    if (c.status == 0 && c.cli.back() == blinkBin) { EXPECT_EQ(Flash().substr(0, blink.size()), blink); }
    if (c.cli.back() == blinkHex) { EXPECT_NE(Report().find("running=application\nresets=2"), std::string::npos); }
  }
}

// ser2net, as Debian ships it, in front of the simulator's pty: RFC 2217 and raw TCP.
TEST_F(Cli, ThroughSer2net) {
  if (!std::filesystem::exists("/usr/sbin/ser2net")) GTEST_SKIP() << "ser2net is not installed";
  Sim({"--speeds", "9600,57600"});
  const std::string device = std::filesystem::canonical(dir.Path() + "/COM1").string();
  const int telnet = test::FreeTcpPort(), raw = test::FreeTcpPort();
  std::string config = "%YAML 1.1\n---\n";
  for (const auto& [name, accepter, speed] :
       {std::tuple{"isp0", "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(telnet), "9600"},
        std::tuple{"isp1", "tcp,127.0.0.1," + std::to_string(raw), "57600"}}) {
    config += std::string("connection: &") + name + "\n  accepter: " + accepter +
              "\n  enable: on\n  options:\n    kickolduser: true\n  connector: serialdev," + device + "," + speed +
              "n81,local\n";
  }
  const pid_t ser2net = test::StartProcess("/usr/sbin/ser2net", {"-n", "-d", "-c", Write("ser2net.yaml", config)});
  ASSERT_TRUE(test::WaitForListening(telnet, 5000) && test::WaitForListening(raw, 5000));
  const std::string rfc2217 = "rfc2217://127.0.0.1:" + std::to_string(telnet);
  const struct {
    std::vector<std::string> cli;
    int status;
    std::string says;
  } runs[] = {
      // 115200 tried first, then 57600: the speed changes through the server.
      {{"--json", "-p", rfc2217, "program", blinkBin}, 0, "\"speed\":57600"},
      {{"-p", rfc2217, "--baud", "57600", "verify", blinkHex}, 0, "verified 152 bytes"},
      {{"-p", "socket://127.0.0.1:" + std::to_string(raw), "--baud", "57600", "verify", blinkHex}, 0,
       "verified 152 bytes"},
      {{"-v", "-p", rfc2217, "--boot-entry", "dtr-rts", "sync"}, 3,
       "# the server did not acknowledge DTR and RTS: it cannot set them (a pseudo-terminal has none)"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.cli[r.cli.size() - 2]);
    usleep(300000);  // ser2net lets go of the device a moment after a client has left
    const TRun run = Run(r.cli);
    EXPECT_EQ(run.status, r.status) << run.err;
    EXPECT_NE(run.Both().find(r.says), std::string::npos) << run.out << run.err;
  }
  kill(ser2net, SIGTERM);
  test::WaitExit(ser2net, 5000);
  StopSims();
  EXPECT_EQ(Flash().substr(0, blink.size()), blink);
}

}  // namespace
}  // namespace kavel
