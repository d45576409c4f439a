// The journals' files: every write leaves the whole old or the whole new
// journal, finished journals leave their files for later ones instead of being
// deleted, and what a killed process wrote is found by the next one.
#include "records/journal_files.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "records/result_recovery.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::names_in;

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Spare files are temporaries of this process, never journals.
void expect_only_journals_and_spares(const fs::path& folder, std::size_t journals) {
  std::size_t seen = 0;
  for (const std::string& name : names_in(folder)) {
    if (name.size() == 37 && name.substr(32) == ".json") {
      ++seen;
      continue;
    }
    const auto spare = platform::parse_temp_sibling(name);
    ASSERT_TRUE(spare.has_value()) << name;
    EXPECT_EQ(spare->target, "journal-spare");
    EXPECT_EQ(spare->pid, ::getpid());
  }
  EXPECT_EQ(seen, journals);
  EXPECT_EQ(list_journals(folder).size(), journals);
}

TEST(JournalFiles, RewritesLeaveTheWholeNewTextAndFinishedJournalsLendTheirFiles) {
  TempDir dir;
  const fs::path folder = dir / "journals";
  const fs::path first = folder / "0123456789abcdef0123456789abcdef.json";
  const fs::path second = folder / "fedcba9876543210fedcba9876543210.json";

  journal_files::write(first, R"({"state":"unknown"})");
  EXPECT_EQ(testing::read_file(first), R"({"state":"unknown"})");
  const ino_t attempted = inode_of(first);
  // A longer, then a shorter text: nothing of the one before is left.
  journal_files::write(first, R"({"state":"accepted","payload":{"b64_json":")" + std::string(5000, 'A') + "\"}}");
  journal_files::write(first, R"({"state":"accepted"})");
  EXPECT_EQ(testing::read_file(first), R"({"state":"accepted"})");
  expect_only_journals_and_spares(folder, 1);
  const ino_t rewritten = inode_of(first);

  journal_files::drop(first);
  EXPECT_FALSE(fs::exists(first));
  expect_only_journals_and_spares(folder, 0);

  // The next journal and its rewrite are made of the files the first one used,
  // written over their texts: a shorter one over a longer (the 5000 bytes
  // above), each cut to its own length.
  journal_files::write(second, "{}");
  EXPECT_EQ(testing::read_file(second), "{}");
  journal_files::write(second, R"({"state":"accepted"})");
  EXPECT_EQ(testing::read_file(second), R"({"state":"accepted"})");
  std::set<ino_t> used;
  for (const std::string& name : names_in(folder)) used.insert(inode_of(folder / name));
  EXPECT_TRUE(used.count(attempted) && used.count(rewritten));
  expect_only_journals_and_spares(folder, 1);

  journal_files::drop(second);
  journal_files::drop(second);  // gone already: nothing happens
  journal_files::drop(folder / "missing" / "0123456789abcdef0123456789abcdef.json");
}

// A write flushes what its mode says and owes the rest, which settle pays:
// a journal written "now" is durable, name and folder included, whether its
// name is new or exchanged for the previous journal's, which a power cut
// could otherwise bring back.
TEST(JournalFiles, EachWriteFlushesWhatItsModeSaysAndSettlePaysTheRest) {
  TempDir dir;
  const fs::path folder = dir / "journals";
  const fs::path first = folder / "0123456789abcdef0123456789abcdef.json";
  const fs::path second = folder / "fedcba9876543210fedcba9876543210.json";
  const fs::path third = folder / "00112233445566778899aabbccddeeff.json";
  using journal_files::JournalFlush;
  journal_files::Owed owed;
  struct Step {
    const char* what;
    std::function<void()> run;
    std::uint64_t flushes;
    bool file_owed;
    bool folder_owed;
  };
  auto write = [&](const fs::path& path, const char* text, JournalFlush flush) {
    return [&, path, text, flush] { owed |= journal_files::write(path, text, flush); };
  };
  auto settle = [&](const fs::path& path) {
    return [&, path] {
      journal_files::settle(path, owed);
      owed = {};
    };
  };
  const std::vector<Step> steps = {
      {"attempted, new name, now", write(first, R"({"state":"unknown"})", JournalFlush::now), 2, false, false},
      {"headers, file", write(first, R"({"state":"accepted"})", JournalFlush::file), 1, false, true},
      {"response, file", write(first, R"({"state":"accepted","payload":{}})", JournalFlush::file), 1, false, true},
      {"settled", settle(first), 1, false, false},
      {"settled again: nothing owed", settle(first), 0, false, false},
      {"saved", [&] { journal_files::drop(first); }, 0, false, false},
      {"next journal on a spare, now", write(second, "{}", JournalFlush::now), 2, false, false},
      {"its response, now", write(second, R"({"state":"accepted"})", JournalFlush::now), 2, false, false},
      {"a journal written later", write(third, R"({"state":"unknown"})", JournalFlush::later), 0, true, true},
      {"its response, later", write(third, R"({"state":"accepted"})", JournalFlush::later), 0, true, true},
      {"settled: its file, then its folder", settle(third), 2, false, false},
  };
  for (const Step& step : steps) {
    const std::uint64_t before = platform::thread_disk_flushes();
    step.run();
    EXPECT_EQ(platform::thread_disk_flushes() - before, step.flushes) << step.what;
    EXPECT_EQ(owed.file, step.file_owed) << step.what;
    EXPECT_EQ(owed.folder, step.folder_owed) << step.what;
  }
  EXPECT_EQ(testing::read_file(second), R"({"state":"accepted"})");
  EXPECT_EQ(testing::read_file(third), R"({"state":"accepted"})");
  expect_only_journals_and_spares(folder, 2);
  journal_files::drop(second);
  journal_files::drop(third);
}

TEST(JournalFiles, AFolderKeepsABoundedNumberOfSpares) {
  TempDir dir;
  std::vector<fs::path> journals;
  for (int i = 0; i < journal_files::SPARES_PER_FOLDER + 20; ++i) {
    journals.push_back(dir / fmt::format("{:032x}.json", i + 1));
    journal_files::write(journals.back(), "{}");
  }
  for (const fs::path& journal : journals) journal_files::drop(journal);
  EXPECT_EQ(names_in(dir.path()).size(), static_cast<std::size_t>(journal_files::SPARES_PER_FOLDER));
  expect_only_journals_and_spares(dir.path(), 0);
}

// A normal close leaves no spare behind, and nothing is kept after it: a
// journal exchanged or dropped later takes no file along. In a child process:
// the close is the process's own, once.
TEST(JournalFiles, ANormalCloseTakesTheSparesAlong) {
  TempDir dir;
  const fs::path journal = dir / "0123456789abcdef0123456789abcdef.json";
  const fs::path later = dir / "fedcba9876543210fedcba9876543210.json";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    journal_files::write(journal, "{}");
    journal_files::write(journal, R"({"state":"accepted"})");
    journal_files::write(later, "{}");
    journal_files::drop(later);
    bool spares_kept = names_in(dir.path()).size() > 1;
    journal_files::remove_spares();
    bool only_journal = names_in(dir.path()) == std::vector<std::string>{journal.filename().string()};
    journal_files::write(journal, R"({"state":"saved"})");
    journal_files::write(later, "{}");
    journal_files::drop(later);
    const std::vector<std::string> left = names_in(dir.path());
    bool still_only_journal = left == std::vector<std::string>{journal.filename().string()};
    bool text = testing::read_file(journal) == R"({"state":"saved"})";
    ::_exit(spares_kept && only_journal && still_only_journal && text ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ::testing::PrintToString(names_in(dir.path()));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{journal.filename().string()});
}

TEST(JournalFiles, AFileThatIsNotPlainlyItsOwnIsNeverWrittenThrough) {
  TempDir dir;
  const fs::path journal = dir / "0123456789abcdef0123456789abcdef.json";
  const fs::path other = dir / "elsewhere.txt";
  // A journal that is a link, then one with a second name: neither becomes a
  // spare that a later journal would write through.
  testing::write_file(other, "keep me");
  fs::create_symlink(other, journal);
  journal_files::drop(journal);
  testing::write_file(journal, "{}");
  fs::create_hard_link(journal, dir / "second-name");
  journal_files::drop(journal);
  for (int i = 0; i < 4; ++i) journal_files::write(dir / fmt::format("{:032x}.json", i + 1), R"({"v":1})");
  EXPECT_EQ(testing::read_file(other), "keep me");
  EXPECT_EQ(testing::read_file(dir / "second-name"), "{}");
}

// A process killed right after a phase was recorded: the next process finds
// that phase's journal whole, and removes the dead process's spare files
// without ever taking them for journals.
TEST(JournalFiles, AProcessKilledAfterAPhaseLeavesThatPhasesJournal) {
  struct Case {
    std::vector<std::string> phases;
    std::string state;
    bool retrievable;
  };
  for (const Case& c : std::vector<Case>{{{"attempted"}, "unknown", false},
                                         {{"attempted", "response"}, "accepted", true},
                                         {{"attempted", "response", "result"}, "accepted", true}}) {
    SCOPED_TRACE(c.phases.back());
    TempDir dir;
    // An earlier finished journal leaves a spare for the killed process to use.
    journal_files::write(dir / "0123456789abcdef0123456789abcdef.json", "{}");
    journal_files::drop(dir / "0123456789abcdef0123456789abcdef.json");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ResultTicket ticket(dir / "out.jpg", dir / "out.png", "jpg", "1024x1024", "正常", dir.path());
      ticket.checkpoint("attempted", ojson{{"payload", ojson::object()}});
      for (std::size_t i = 1; i < c.phases.size(); ++i)
        ticket.checkpoint(c.phases[i], ojson{{"payload", ojson{{"data", ojson::array({ojson{{"b64_json", "iVBO"}}})}}}});
      // Another journal in the middle of its life, then dropped.
      ResultTicket other(dir / "b.jpg", dir / "b.png", "jpg", "1024x1024", "正常", dir.path());
      other.checkpoint("attempted", ojson{{"payload", ojson::object()}});
      other.complete();
      ::_exit(0);  // killed: nothing after the last write runs
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::vector<fs::path> journals = list_journals(dir.path());
    ASSERT_EQ(journals.size(), 1u);
    const ojson journal = ojson::parse(testing::read_file(journals.front()));
    EXPECT_EQ(journal["state"], c.state);
    EXPECT_EQ(journal["retrievable"], c.retrievable);
    EXPECT_EQ(journal["output"], (dir / "out.jpg").string());

    const auto any = [](const platform::TempSiblingName&) { return true; };
    EXPECT_GE(platform::remove_abandoned_siblings(dir.path(), 0, any), 1u);
    std::vector<std::string> left = names_in(dir.path());
    // This process's own spare stays; the dead one's are gone.
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](const std::string& name) {
                                const auto spare = platform::parse_temp_sibling(name);
                                return spare && spare->pid == ::getpid();
                              }),
               left.end());
    EXPECT_EQ(left, std::vector<std::string>{journals.front().filename().string()});
  }
}

}  // namespace
}  // namespace kestrune
