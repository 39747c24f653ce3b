// The journal of progress beside a resume state: what a run recorded without flushing counts
// for the next run during the same boot and for the very state it follows; a restarted machine,
// another state, a torn or damaged record, or files shorter than the records leave the flushed
// state as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "Files.h"
#include "TempDir.h"
#include "download/plan.h"
#include "internal.h"
#include "qnengine.h"
#include "storage/journal.h"
#include "storage/resume.h"
#include "storage/resume_state.h"

using namespace tessel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char *kBoot = "0b7c1f3e-8a2d-4c5b-9e6f-1a2b3c4d5e6f";
constexpr const char *kOtherBoot = "5f4e3d2c-1b0a-4987-8654-3210fedcba98";
constexpr std::int64_t kSize = 3000;
constexpr std::int32_t kSegments = 3;

// The journal's checksum (FNV-1a 64), computed here on its own to write records by hand.
std::string fnv1a64_hex(const std::string &bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

std::int64_t committed(const std::vector<qn::ResumePiece> &pieces) {
  std::int64_t sum = 0;
  for (const auto &p : pieces)
    sum += p.committed - p.first;
  return sum;
}

class JournalTest : public testing::Test {
 public:
  void SetUp() override {
    qn::set_boot_id_for_testing(kBoot);
    plan_.make_classic(kSize, kSegments);
  }
  void TearDown() override { qn::set_boot_id_for_testing(nullptr); }

  std::string state_path() const { return dir_.path() / "f.tessel-state"; }
  std::string journal_file() const { return qn::journal_path(state_path()); }

  qn::Options options(qn::StorageKind storage = qn::StorageKind::SingleFile) const {
    qn::Options o;
    o.url = "http://127.0.0.1:9/f";
    o.connections = kSegments;
    o.storage = storage;
    o.path = (dir_.path() / "f").string();
    o.state_path = state_path();
    return o;
  }
  qn::ResumeState state_now(qn::StorageKind storage = qn::StorageKind::SingleFile) const {
    qn::RemoteFile remote;
    remote.size = kSize;
    remote.final_url = "http://127.0.0.1:9/f";
    return qn::state_of(options(storage), remote, plan_);
  }
  // A save as a run makes it: the state of the plan as it stands, then the journal anew.
  void save(qn::ProgressJournal &journal, qn::StorageKind storage = qn::StorageKind::SingleFile) {
    std::string error;
    ASSERT_TRUE(qn::save_resume_state(state_path(), state_now(storage), error)) << error;
    journal.restart(state_path());
  }
  // Every piece moves on by bytes and a record is due.
  void arrive(qn::ProgressJournal &journal, std::int64_t bytes) {
    for (auto &p : plan_.pieces())
      p.next = std::min(p.end, p.next + bytes);
    now_ += 1s;
    journal.note(now_, plan_);
  }
  qn::ResumeState loaded() const {
    qn::ResumeState s;
    std::string why;
    EXPECT_EQ(qn::load_resume_state(state_path(), s, why), qn::LoadStatus::Loaded) << why;
    return s;
  }
  // The flushed state extended by its journal, or as it was.
  std::int64_t recorded() const {
    qn::ResumeState state = loaded(), extended;
    return qn::recorded_progress(state_path(), state, extended) ? committed(extended.pieces)
                                                                : committed(state.pieces);
  }

  TempDir dir_;
  qn::Plan plan_;
  qn::Clock_time now_ = qn::clock().now();
};

TEST_F(JournalTest, TheLastRecordExtendsTheStateItFollows) {
  qn::ProgressJournal journal;
  save(journal);
  arrive(journal, 100);
  arrive(journal, 50);
  // A split after the save: the record holds the plan's pieces as they are now.
  plan_.split(0, plan_.pieces()[0].next + 300);
  arrive(journal, 20);

  qn::ResumeState state = loaded(), extended;
  ASSERT_TRUE(qn::recorded_progress(state_path(), state, extended));
  EXPECT_EQ(extended.pieces, qn::resume_pieces(plan_));
  EXPECT_EQ(committed(extended.pieces), 3 * 170 + 20);
  extended.pieces = state.pieces;
  EXPECT_EQ(extended, state) << "only the pieces may change";

  // The next save counts it all; the journal starts anew and extends nothing yet.
  save(journal);
  EXPECT_EQ(read_file(journal_file()).find('\n') + 1, read_file(journal_file()).size());
  EXPECT_EQ(recorded(), 3 * 170 + 20);
}

// What stands in the way of the records: each leaves the flushed state as it was.
struct Spoil {
  const char *name;
  std::function<void(JournalTest &, qn::ProgressJournal &)> after_records;
};

void PrintTo(const Spoil &s, std::ostream *os) {
  *os << s.name;
}

class Distrusted : public JournalTest, public testing::WithParamInterface<Spoil> {};

TEST_P(Distrusted, TheFlushedStateStands) {
  qn::ProgressJournal journal;
  arrive(journal, 10);
  save(journal);
  arrive(journal, 200);
  ASSERT_EQ(recorded(), 3 * 210);
  GetParam().after_records(*this, journal);
  qn::ResumeState state = loaded(), extended;
  EXPECT_FALSE(qn::recorded_progress(state_path(), state, extended));
  EXPECT_EQ(committed(state.pieces), 3 * 10);
}

void edit_journal(const std::string &path, const std::function<void(std::string &)> &edit) {
  std::string text = read_file(path);
  edit(text);
  write_file(path, text);
}

INSTANTIATE_TEST_SUITE_P(
    Spoils, Distrusted,
    testing::Values(
        // The machine restarted: the bytes recorded never reached the disk.
        Spoil{"OtherBoot", [](JournalTest &,
                              qn::ProgressJournal &) { qn::set_boot_id_for_testing(kOtherBoot); }},
        Spoil{"NoBootId",
              [](JournalTest &, qn::ProgressJournal &) { qn::set_boot_id_for_testing(""); }},
        Spoil{"HeaderOfAnotherBoot",
              [](JournalTest &t, qn::ProgressJournal &) {
                edit_journal(t.journal_file(), [](std::string &text) {
                  text.replace(text.find(kBoot), 36, kOtherBoot);
                });
              }},
        // A save whose journal did not start anew (a kill between the two): another state.
        Spoil{"StateSavedSince",
              [](JournalTest &t, qn::ProgressJournal &) {
                qn::ResumeState other = t.loaded();
                other.last_modified = "Tue, 22 Dec 2026 05:00:00 GMT";
                std::string error;
                ASSERT_TRUE(qn::save_resume_state(t.state_path(), other, error)) << error;
              }},
        Spoil{"TornRecord",
              [](JournalTest &t, qn::ProgressJournal &) {
                edit_journal(t.journal_file(),
                             [](std::string &text) { text.resize(text.size() - 5); });
              }},
        Spoil{"FlippedDigit",
              [](JournalTest &t, qn::ProgressJournal &) {
                edit_journal(t.journal_file(),
                             [](std::string &text) { text[text.rfind(" 210 ") + 1] = '3'; });
              }},
        // A record whose checksum is right but whose pieces do not fit the state.
        Spoil{"PiecesBeyondTheFile",
              [](JournalTest &t, qn::ProgressJournal &) {
                edit_journal(t.journal_file(), [](std::string &text) {
                  const std::string header = text.substr(0, text.find('\n') + 1);
                  const std::string body = "0 0 1000 1000 1 1000 2000 2000 2 2000 3500 3500";
                  text = header + fnv1a64_hex(header + body) + " " + body + "\n";
                });
              }},
        // Pieces that cover the file, but not each inside its own segment: a plan the next run
        // could not continue (it would start over).
        Spoil{"PiecesOutsideTheirSegments",
              [](JournalTest &t, qn::ProgressJournal &) {
                edit_journal(t.journal_file(), [](std::string &text) {
                  const std::string header = text.substr(0, text.find('\n') + 1);
                  const std::string body = "1 0 300 1001 0 1001 1300 2001 2 2001 2300 3000";
                  text = header + fnv1a64_hex(header + body) + " " + body + "\n";
                });
              }},
        Spoil{"Removed",
              [](JournalTest &t, qn::ProgressJournal &) { fs::remove(t.journal_file()); }},
        // A flush failed: the kernel may have dropped what the records count.
        Spoil{"Dropped",
              [](JournalTest &t, qn::ProgressJournal &j) {
                j.drop(t.state_path());
                t.arrive(j, 100);
                EXPECT_FALSE(fs::exists(t.journal_file()));
              }}),
    [](const testing::TestParamInfo<Spoil> &info) { return std::string(info.param.name); });

TEST_F(JournalTest, ATornLastRecordLeavesTheOneBefore) {
  qn::ProgressJournal journal;
  save(journal);
  arrive(journal, 100);
  arrive(journal, 100);
  edit_journal(journal_file(), [](std::string &text) { text.resize(text.size() - 20); });
  EXPECT_EQ(recorded(), 3 * 100);
}

TEST_F(JournalTest, GoesWithTheStateAndWithTheRunThatEndsWell) {
  {
    qn::ProgressJournal journal;
    save(journal);
    arrive(journal, 100);
    ASSERT_TRUE(fs::exists(journal_file()));
    qn::remove_resume_state(state_path());
    EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{});
  }
  {
    qn::ProgressJournal journal;
    save(journal);
    arrive(journal, 100);
  }
  // The run ended by itself and saved on the way: the state holds what the journal did.
  EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f.tessel-state"});
}

TEST_F(JournalTest, AFileOfItsNameThatIsNoJournalIsLeftAlone) {
  write_file(journal_file(), "the user's own notes\n");
  {
    qn::ProgressJournal journal;
    save(journal);
    arrive(journal, 100);
    EXPECT_EQ(recorded(), 0);
    qn::remove_resume_state(state_path());
    save(journal);
  }
  EXPECT_EQ(read_file(journal_file()), "the user's own notes\n");
}

// Part files show how much of each segment reached them; a record that counts more than a
// part file holds (a file cut since, or bytes lost with a machine whose boot id came back the
// same) leaves the flushed part, which the next run then checks as ever.
TEST_F(JournalTest, RecordsBeyondWhatThePartFilesHoldAreNotTaken) {
  const auto parts = qn::StorageKind::PartFiles;
  qn::ProgressJournal journal;
  arrive(journal, 100);
  save(journal, parts);
  arrive(journal, 400);
  for (int i = 0; i < kSegments; ++i)
    write_file(dir_.path() / ("f" + std::to_string(i)), std::string(500, 'x'));

  qn::ResumeState state = loaded();
  qn::take_recorded_progress(state, options(parts));
  EXPECT_EQ(committed(state.pieces), 3 * 500);

  fs::resize_file(dir_.path() / "f1", 499);
  state = loaded();
  qn::take_recorded_progress(state, options(parts));
  EXPECT_EQ(state, loaded());
  EXPECT_EQ(committed(state.pieces), 3 * 100);
}

}  // namespace
