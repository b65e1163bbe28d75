/*
 * Exercises the printer list's persistence against a real file: where printers_file_path puts it,
 * how set_printers and save_printers write it and load_printers reads it back, and what each
 * failure leaves in the file and in the in-memory PrinterList. Every test runs in the PrinterStore
 * fixture, which points APPDATA at a fresh temporary folder, so the expected file is that folder
 * plus the app subfolder and printers.json. A bad, oversized or unreadable file must load as an
 * empty list and stay as it was. A refused or failed save must keep the old file, and a save
 * killed in a forked child must leave one whole list.
 */
#include "printers/printer_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "support/temp_dir.hpp"

namespace kestro {
namespace {

using test::read_file;
using test::write_file;

// Members initialise in declaration order, so dir_ must come before appdata_ and file_, which both
// read dir_.path().
class PrinterStore : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  std::filesystem::path file_ = dir_.path() / "KestroPOS" / "printers.json";
};

TEST_F(PrinterStore, TheFileIsUnderAppdata) {
  EXPECT_EQ(printers_file_path(), file_);
  {
    // The result is compared after lexically_normal, so only the normalised form has to match the
    // fixture's path.
    test::ScopedEnv trailing("APPDATA", dir_.path().string() + "/");
    EXPECT_EQ(printers_file_path()->lexically_normal(), file_);
  }
  {
    // A value that is not valid UTF-8 gives no path at all rather than a lossy one.
    test::ScopedEnv not_unicode("APPDATA", dir_.path().string() + "/\xff");
    EXPECT_EQ(printers_file_path(), std::nullopt);
  }
  // An empty APPDATA is not treated as absent: there is no fallback, only the bare relative folder
  // and file.
  test::ScopedEnv empty("APPDATA", "");
  EXPECT_EQ(printers_file_path(), std::filesystem::path("KestroPOS") / "printers.json");
}

TEST_F(PrinterStore, WithoutAppdataLinuxFallsBackToTheUsersConfigFolder) {
  // An unset APPDATA, unlike the empty value above, falls back to XDG_CONFIG_HOME, and with that
  // unset too, to HOME/.config.
  test::ScopedEnv no_appdata("APPDATA", std::nullopt);
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", dir_.path().string() + "/xdg");
    EXPECT_EQ(printers_file_path(), dir_.path() / "xdg" / "KestroPOS" / "printers.json");
  }
  test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv home("HOME", dir_.path().string());
  EXPECT_EQ(printers_file_path(), dir_.path() / ".config" / "KestroPOS" / "printers.json");
}

TEST_F(PrinterStore, SaveThenLoadKeepsTheListAndTheLayout) {
  // A missing file loads as an empty list.
  EXPECT_TRUE(load_printers().empty());
  EXPECT_FALSE(std::filesystem::exists(file_));  // nothing is created at start

  PrinterList state({});
  // The repeated third record is kept as given: there is no deduplication, so the count below is
  // 3.
  const std::vector<PrinterConfig> list{{"10.0.0.9", 9100, "Cocina ñ", "cocina"},
                                        {"10.0.0.8", 9101, "Caja", "caja"},
                                        {"10.0.0.8", 9101, "Caja", "caja"}};
  EXPECT_EQ(set_printers(list, state).value(), "3 impresoras configuradas");
  // The saved text is exactly what render_printer_list produces, and the non-ASCII name comes back
  // unchanged through load_printers.
  EXPECT_EQ(read_file(file_), render_printer_list(list));
  EXPECT_EQ(load_printers(), list);
  EXPECT_EQ(get_printers(state), list);

  // The message keeps the plural form even for one printer.
  EXPECT_EQ(set_printers({list[0]}, state).value(), "1 impresoras configuradas");
  EXPECT_EQ(set_printers({}, state).value(), "0 impresoras configuradas");
  // An empty list is still written, as an empty JSON array, not as a removed file.
  EXPECT_EQ(read_file(file_), "[]");
  EXPECT_TRUE(get_printers(state).empty());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1);
}

TEST_F(PrinterStore, ExtraMembersAreDroppedAtTheNextSave) {
  // Leading and trailing whitespace, including CR LF, and an unknown member are all accepted on
  // load.
  write_file(file_, "\n[{\"id\": 7, \"ip\": \"a\", \"port\": 1, \"name\": \"n\", \"role\": \"r\"}]  \r\n");
  PrinterList state(load_printers());
  ASSERT_EQ(get_printers(state).size(), 1u);
  ASSERT_TRUE(set_printers(get_printers(state), state).ok());
  // Saving writes only what PrinterConfig holds, so the unknown member is gone.
  EXPECT_EQ(read_file(file_).find("id"), std::string::npos);
}

TEST_F(PrinterStore, AnInvalidFileLoadsEmptyAndStaysUntouched) {
  const std::string good = R"({"ip":"a","port":1,"name":"n","role":"r"})";
  // Each case has one flaw: a record without role, a port above 65535, a port given as a string, a
  // UTF-8 byte order mark, a second array after the first, an empty file and an invalid UTF-8
  // sequence. One bad record rejects the whole file, even with good records around it.
  for (const std::string& bad :
       std::vector<std::string>{"[" + good + "," + R"({"ip":"a","port":1,"name":"n"})" + "," + good + "]",
                                "[" + good + "," + R"({"ip":"a","port":70000,"name":"n","role":"r"})" + "]",
                                "[" + good + "," + R"({"ip":"a","port":"1","name":"n","role":"r"})" + "]",
                                "\xEF\xBB\xBF[" + good + "]", "[" + good + "][]", "", "[\"\xC3\x28\"]"}) {
    SCOPED_TRACE(bad);
    write_file(file_, bad);
    EXPECT_TRUE(load_printers().empty());
    // Loading never rewrites or repairs the file.
    EXPECT_EQ(read_file(file_), bad);
  }
  std::filesystem::remove(file_);
  std::filesystem::create_directories(file_);  // not a regular file
  EXPECT_TRUE(load_printers().empty());
}

// Past 1 MiB the file is unreadable, however it is padded, without reading it
// all: a sparse 2 GiB file behind a symlink once took 33 s and 3.9 GB.
TEST_F(PrinterStore, AnOversizedFileLoadsEmptyAndIsNotReadWhole) {
  const std::string list = R"([{"ip":"127.0.0.1","port":9100,"name":"Caja","role":"caja"}])";
  std::filesystem::create_directories(file_.parent_path());
  // The limit is on file size, not content: trailing spaces alone push the second file one byte
  // past max_printers_file_bytes.
  write_file(file_, list + std::string(max_printers_file_bytes - list.size(), ' '));
  EXPECT_EQ(load_printers().size(), 1u);  // exactly the limit
  write_file(file_, list + std::string(max_printers_file_bytes - list.size() + 1, ' '));
  EXPECT_TRUE(load_printers().empty());

  const auto sparse = dir_.path() / "sparse.json";
  write_file(sparse, list);
  // 2 GiB (2 << 30) of size with almost nothing on disk. The file is then reached through a
  // symlink at the store's path.
  std::filesystem::resize_file(sparse, std::uintmax_t{2} << 30);
  std::filesystem::remove(file_);
  std::filesystem::create_symlink(sparse, file_);
  EXPECT_TRUE(load_printers().empty());
}

// A list too large for the file is refused before the file is touched: saved,
// it would load empty at the next start.
TEST_F(PrinterStore, AListLargerThanTheFileCanHoldIsNotSaved) {
  PrinterList state({});
  ASSERT_TRUE(set_printers({{"127.0.0.1", 9100, "Caja", "caja"}}, state).ok());
  const std::string saved = read_file(file_);
  // 20000 identical records; the assertion below makes sure the rendered list really exceeds the
  // limit.
  const std::vector<PrinterConfig> huge(20000, PrinterConfig{"127.0.0.1", 9100, "Caja", "caja"});
  ASSERT_GT(render_printer_list(huge).size(), max_printers_file_bytes);
  const auto r = set_printers(huge, state);
  ASSERT_FALSE(r.ok());
  // The error starts with the count, like the success message, and then gives the byte limit.
  EXPECT_EQ(r.error(), "20000 impresoras configuradas, pero no se pudieron guardar: la lista ocupa mas de " +
                           std::to_string(max_printers_file_bytes) + " bytes");
  EXPECT_EQ(read_file(file_), saved);
  EXPECT_EQ(load_printers().size(), 1u);
}

TEST_F(PrinterStore, AFailedSaveIsReportedAndTheOldFileSurvives) {
  PrinterList state({});
  const std::vector<PrinterConfig> list{{"a", 1, "n", "r"}};
  {
    // The KestroPOS folder cannot be created: a file stands in its place.
    test::ScopedEnv blocked("APPDATA", (dir_.path() / "blocked").string());
    // APPDATA now names a regular file, so the subfolder under it cannot exist.
    write_file(dir_.path() / "blocked", "x");
    const auto r = set_printers(list, state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("1 impresoras configuradas, pero no se pudieron guardar: ", 0), 0u)
        << r.error();
    EXPECT_EQ(get_printers(state), list);  // in use until the next start
  }
  // A normal save puts a known file in place for the read-only folder case below.
  ASSERT_TRUE(set_printers(list, state).ok());
  const std::string saved = read_file(file_);
  // A folder that cannot be written (root would ignore the permissions).
  std::filesystem::permissions(file_.parent_path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(set_printers({}, state).ok());
    EXPECT_EQ(read_file(file_), saved);
  }
}

// A save killed at any moment leaves the old list or the new one, never a mix.
TEST_F(PrinterStore, AKilledSaveLeavesTheOldOrTheNewList) {
  std::vector<PrinterConfig> a, b;
  // 400 records each, with different names, ports and roles, so any mix of the two lists would
  // equal neither.
  for (int i = 0; i < 400; ++i) {
    a.push_back({"10.0.0." + std::to_string(i % 250), 9100, "Impresora A " + std::to_string(i), "caja"});
    b.push_back({"10.0.1." + std::to_string(i % 250), 9101, "Impresora B " + std::to_string(i), "cocina"});
  }
  ASSERT_TRUE(save_printers(a).ok());
  // A fixed seed makes the sequence of sleeps the same on every run.
  std::mt19937 random(12345);
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 150; ++round) {
    // The child tells of each finished save, so that a slow machine still kills it
    // after one (b) or two (then a) saves and not only ever before the first.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    // The child never leaves this loop; it only ends when SIGKILL arrives. It writes one byte to
    // the pipe after each finished save.
    if (child == 0) {
      ::close(done[0]);
      for (int i = 0;; ++i) {
        // i = 0 saves b and i = 1 saves a, so one finished save means the file holds b and two
        // mean a.
        save_printers(i % 2 ? a : b);
        [[maybe_unused]] const auto n = ::write(done[1], "s", 1);
      }
    }
    ::close(done[1]);
    char seen[2];
    // Even rounds wait for one byte and odd rounds for two; for example, round 3 waits until at
    // least the second save, a, has finished.
    const std::size_t wait_for = 1 + static_cast<std::size_t>(round % 2);
    for (std::size_t got = 0; got < wait_for;) {
      const auto n = ::read(done[0], seen + got, wait_for - got);
      // Zero or an error means the child has gone, so the parent stops waiting.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 40000)(random));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(done[0]);
    const auto loaded = load_printers();
    // The parent saved a before any child ran, so a load must give a or b exactly, whatever moment
    // the kill hit.
    ASSERT_TRUE(loaded == a || loaded == b) << "round " << round << ": " << loaded.size() << " records";
    (loaded == a ? saw_a : saw_b)++;
  }
  EXPECT_GT(saw_a, 0);
  EXPECT_GT(saw_b, 0);
}

}  // namespace
}  // namespace kestro
