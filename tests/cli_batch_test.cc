// quorstock batch: one call per JSON line of standard input on one
// connection, error lines for what cannot be called, --atomic posting with
// the line that says how it ended, its reruns on lock conflicts, and
// --reference numbered per line.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using nlohmann::json;

// The transactions begun, in a trace the command wrote.
size_t Begins(const std::string& trace) {
  size_t count = 0;
  for (size_t at = 0; (at = trace.find(R"("sql":"BEGIN IMMEDIATE")", at)) != std::string::npos;
       ++at) {
    ++count;
  }
  return count;
}

class CliBatchTest : public DemoAccountFileTest {
 protected:
  // Runs batch with `options` on the lines given; the answers, one per line.
  // With `err`, also what it wrote to standard error.
  std::vector<json> Batch(const std::string& options, const std::vector<std::string>& lines,
                          int* code, std::string* err = nullptr) {
    CommandRun r = RunQuorstock("--db '" + db_ + "' " + options + " < '" + Input(lines) + "'",
                                {{"QUORSTOCK_LANG", "zh"}});
    *code = r.code;
    if (err != nullptr) *err = r.err;
    return Answers(r.out);
  }

  std::string Input(const std::vector<std::string>& lines) {
    const std::string input = dir_.File("input.jsonl");
    std::ofstream out(input);
    for (const std::string& line : lines) out << line << "\n";
    return input;
  }

  static std::vector<json> Answers(const std::string& out) {
    std::vector<json> answers;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) answers.push_back(json::parse(line));
    return answers;
  }

  double Quantity(const std::string& item) {
    CommandRun r = RunQuorstock("--db '" + db_ + "' call GetQuantity 01 " + item + " '' ''");
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out)["result"].get<double>();
  }
};

// The answers of good lines are what call prints; each bad line gets an
// error line naming it, and the batch goes on. Later calls see earlier ones.
TEST_F(CliBatchTest, AnswersEveryLineAndGoesOnPastBadOnes) {
  struct Case {
    std::string line;  // empty: a blank line, skipped without an answer
    std::string answer;
  } cases[] = {
      {R"({"op":"GetQuantity","args":["01","A01","",""]})",
       R"({"operation":"GetQuantity","result":105,"written":{},"messages":[]})"},
      {"not json",
       R"({"error":{"number":5,"description":"a line must be a JSON object {\"op\":NAME,\"args\":[...]}"},"line":2})"},
      {R"({"op":"NoSuchOperation","args":[]})",
       R"({"error":{"number":438,"description":"unknown operation 'NoSuchOperation'"},"line":3})"},
      {"", ""},
      {R"({"op":"GetQuantity","args":["01"]})",
       R"({"error":{"number":450,"description":"missing argument strInvCode for GetQuantity"},"line":5})"},
      {R"({"op":"GetQuantity","args":["01",null,"",""]})",
       R"({"error":{"number":13,"description":"argument 2 of GetQuantity must be a text, a number or a boolean"},"line":6})"},
      {R"({"op":"StockNotZero","args":["01","A01","","","x",false]})",
       R"({"error":{"number":13,"description":"argument dblQuantity must be double, got 'x'"},"line":7})"},
      {R"({"op":"giNumDecDgt","args":[1]})",
       R"({"error":{"number":450,"description":"Wrong number of arguments: giNumDecDgt takes 0, 1 given"},"line":8})"},
      // Numbers and booleans as they are, texts as call reads its words.
      {R"({"op":"ModifyCurrentQuantity","args":["01","A01","","",2,false]})",
       R"({"operation":"ModifyCurrentQuantity","result":true,"written":{},"messages":[]})"},
      {R"({"op":"StockNotZero","args":["01","A01","","","106.5","0"]})",
       R"({"operation":"StockNotZero","result":true,"written":{},"messages":[]})"},
      {R"({"op":"getquantity","args":["01","A01","",""]})",
       R"({"operation":"GetQuantity","result":107,"written":{},"messages":[]})"},
      {R"({"op":"GetTopAndLowStock","args":["A01",0,0,0]})",
       R"({"operation":"GetTopAndLowStock","result":0,"written":{"dblTop":500,"dblSafe":50,"dblLow":20},"messages":[]})"},
      // A row id is a whole number: 501.5 is not rounded to another row.
      {R"({"op":"ModifyInVouchSumOut","args":[501.5,1,0]})",
       R"j({"error":{"number":13,"description":"Type mismatch (argument lngInVouchID of ModifyInVouchSumOut, expected a whole number)"},"line":13})j"},
      {R"({"op":"ModifyInVouchSumOut","args":[true,1,0]})",
       R"j({"error":{"number":13,"description":"Type mismatch (argument lngInVouchID of ModifyInVouchSumOut, expected a whole number)"},"line":14})j"},
      {R"({"op":"ModifyCurrentQuantity","args":["01","X99","","",1,0]})",
       R"({"operation":"ModifyCurrentQuantity","result":false,"written":{},"messages":[{"text":"用户所选的数据在基础设置中没有被设置","buttons":"OK","icon":"information","title":"QuorStock","number":3201,"description":"FOREIGN KEY constraint failed"}]})"},
  };
  std::vector<std::string> lines;
  std::vector<json> expected;
  for (const auto& c : cases) {
    lines.push_back(c.line);
    if (!c.answer.empty()) expected.push_back(json::parse(c.answer));
  }
  int code = -1;
  std::vector<json> answers = Batch("batch", lines, &code);
  EXPECT_EQ(code, 3);  // lines answered with an error
  ASSERT_EQ(answers.size(), expected.size());
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << i;

  // A line that cannot be called is exit 3, --strict or not; with --strict,
  // a failure shown is exit 4.
  struct Exit {
    const char* options;
    std::vector<std::string> lines;
    int code;
  } exits[] = {
      {"batch", {lines[0], lines[1]}, 3},
      {"--strict batch", {lines[0], lines[1]}, 3},
      {"batch", {lines.back()}, 0},
      {"batch --strict", {lines.back()}, 4},
      {"batch --strict", {lines[0], lines[9]}, 0},
  };
  for (const Exit& e : exits) {
    Batch(e.options, e.lines, &code);
    EXPECT_EQ(code, e.code) << e.options << " " << e.lines.back();
  }
}

// A voucher posted with --atomic: all of it or nothing. The first failure
// rolls back what went before it and ends the batch with its answer; every
// answer then says it was rolled back, and a last line says how the
// voucher ended.
TEST_F(CliBatchTest, AtomicPostsAllOrNothing) {
  const std::string add_a01 = R"({"op":"ModifyCurrentQuantity","args":["01","A01","","",5,0]})";
  const std::string add_b01 = R"({"op":"ModifyCurrentQuantity","args":["01","B01","","",2,0]})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int code;
    size_t answers;  // the last is the failing line's
    double a01;      // added to what is on hand
    int64_t stopped_at = 0;
  } cases[] = {
      {.name = "clean voucher", .lines = {add_a01, add_b01}, .code = 0, .answers = 2, .a01 = 5},
      // The batch register refuses to draw 503 below zero: no failure, but
      // the posting answers false.
      {.name = "refused draw",
       .lines = {add_a01, R"({"op":"ModifyInVouchSumOut","args":["503",251,0]})", add_b01},
       .code = 4,
       .answers = 2,
       .a01 = 0,
       .stopped_at = 2},
      {.name = "failure shown",
       .lines = {add_a01, R"({"op":"ModifyCurrentQuantity","args":["01","X99","","",1,0]})",
                 add_b01},
       .code = 4,
       .answers = 2,
       .a01 = 0,
       .stopped_at = 2},
      {.name = "bad line",
       .lines = {add_a01, "", "{\"op\":", add_b01},
       .code = 4,
       .answers = 2,
       .a01 = 0,
       .stopped_at = 3},
      // A refusal of a read is no posting: the batch goes on and commits.
      {.name = "false read",
       .lines = {R"({"op":"SumOutIsPositive","args":["501",4.01,0]})", add_a01},
       .code = 0,
       .answers = 2,
       .a01 = 5},
  };
  // With --retries the same: none of these met a lock conflict, so each
  // ran once.
  for (const char* options : {"batch --atomic", "--trace batch --atomic --retries 2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(options) + ": " + c.name);
      const double a01 = Quantity("A01");
      const double b01 = Quantity("B01");
      int code = -1;
      std::string err;
      std::vector<json> answers = Batch(options, c.lines, &code, &err);
      EXPECT_EQ(code, c.code);
      ASSERT_EQ(answers.size(), c.answers + 1);
      const json end = answers.back();
      answers.pop_back();
      json expected_end = {{"atomic", true}};
      if (c.code == 0) {
        expected_end["committed"] = true;
        expected_end["committed_lines"] = c.answers;
      } else {
        expected_end["committed"] = false;
        expected_end["rolled_back_lines"] = c.answers;
        expected_end["stopped_at_line"] = c.stopped_at;
      }
      if (!err.empty()) expected_end["runs"] = 1;
      EXPECT_EQ(end, expected_end);
      for (const json& answer : answers) {
        EXPECT_EQ(answer.contains("rolled_back"), c.code != 0) << answer;
        if (c.code != 0) {
          EXPECT_EQ(answer["rolled_back"], true) << answer;
        }
      }
      EXPECT_EQ(Quantity("A01"), a01 + c.a01);
      EXPECT_EQ(Quantity("B01"), c.code == 0 && c.lines.back() == add_b01 ? b01 + 2 : b01);
      if (!err.empty()) {
        EXPECT_EQ(Begins(err), 1) << err;
      }
    }
  }
}

// --retries on a voucher that a lock conflict refuses: here a reader of the
// account (without the write-ahead log) whose open read keeps the commit
// from writing. The whole voucher is run again, and only the last run's
// answers are written.
class CliBatchRetryTest : public CliBatchTest {
 protected:
  void SetUp() override {
    CliBatchTest::SetUp();
    Kit::Open(db_)->Execute(Statement("PRAGMA journal_mode=DELETE"));
    reader_ = Kit::Open(db_);
    reader_->Execute(Statement("BEGIN"));
    reader_->OpenRecordset(Statement("SELECT COUNT(*) FROM CurrentStock"));
  }
  void ReleaseReader() {
    if (reader_) reader_->Execute(Statement("COMMIT"));
    reader_.reset();
  }
  void TearDown() override {
    ReleaseReader();
    CliBatchTest::TearDown();
  }

  const std::vector<std::string> voucher_ = {
      R"({"op":"ModifyCurrentQuantity","args":["01","A01","","",5,0]})",
      R"({"op":"GetQuantity","args":["01","A01","",""]})"};
  const std::vector<json> answers_ = {
      json::parse(
          R"({"operation":"ModifyCurrentQuantity","result":true,"written":{},"messages":[]})"),
      json::parse(R"({"operation":"GetQuantity","result":110,"written":{},"messages":[]})")};
  std::shared_ptr<Kit> reader_;
};

TEST_F(CliBatchRetryTest, TheRunAfterTheConflictCommits) {
  const char* bin = std::getenv("QUORSTOCK_BIN");
  ASSERT_NE(bin, nullptr);
  // The trace comes through the pipe as the command writes it; the reader
  // lets go once the first run has been rolled back.
  const std::string out_file = dir_.File("out.jsonl");
  const std::string command = ShellQuote(bin) + " --trace --db " + ShellQuote(db_) +
                              " batch --atomic --retries 3 < " + ShellQuote(Input(voucher_)) +
                              " 2>&1 >" + ShellQuote(out_file);
  FILE* trace = popen(command.c_str(), "r");
  ASSERT_NE(trace, nullptr);
  std::string traced;
  std::array<char, 4096> line;
  while (fgets(line.data(), line.size(), trace) != nullptr) {
    traced += line.data();
    if (std::string(line.data()).find(R"("sql":"ROLLBACK")") != std::string::npos) {
      ReleaseReader();
    }
  }
  const int status = pclose(trace);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << traced;
  EXPECT_EQ(Begins(traced), 2);
  std::stringstream out;
  out << std::ifstream(out_file).rdbuf();
  std::vector<json> answers = answers_;
  answers.push_back(
      json::parse(R"({"atomic":true,"committed":true,"committed_lines":2,"runs":2})"));
  EXPECT_EQ(Answers(out.str()), answers);
  EXPECT_EQ(Quantity("A01"), 110);  // posted once
}

// The commit refused by the conflict every time, with or without reruns:
// the last run's answers, rolled back, and the conflict in the last line.
TEST_F(CliBatchRetryTest, AConflictOutlastingTheRetriesEndsTheAnswers) {
  struct Case {
    const char* options;
    size_t begins;
  } cases[] = {{"--trace batch --atomic", 1}, {"--trace batch --atomic --retries 1", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    int code = -1;
    std::string err;
    std::vector<json> answers = Batch(c.options, voucher_, &code, &err);
    EXPECT_EQ(code, 3);
    ASSERT_EQ(answers.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
      json rolled_back = answers_[i];
      rolled_back["rolled_back"] = true;
      EXPECT_EQ(answers[i], rolled_back);
    }
    EXPECT_EQ(answers[2]["committed"], false) << answers[2];
    EXPECT_EQ(answers[2]["rolled_back_lines"], 2) << answers[2];
    EXPECT_EQ(answers[2].contains("runs"), c.begins > 1) << answers[2];
    EXPECT_EQ(answers[2]["error"]["number"], 3197) << answers[2];
    EXPECT_EQ(Begins(err), c.begins);
  }
  ReleaseReader();
  EXPECT_EQ(Quantity("A01"), 105);
}

// --strict counts a posting operation that posted nothing (it answered
// false) as a failure, as --atomic stops on it; a lookup answering false
// is no failure. An unknown operation's line names the nearest ones.
TEST_F(CliBatchTest, StrictCountsAPostingThatAnsweredFalse) {
  const std::string refused_draw = R"({"op":"ModifyInVouchSumOut","args":[503,251,0]})";
  const std::string silent_refusal = R"({"op":"BatchModifySumOut","args":[503,251,0]})";
  const std::string false_lookup = R"({"op":"IsOutComplete","args":[503]})";
  struct Case {
    std::string options;
    std::vector<std::string> lines;
    int code;
  } cases[] = {
      {"batch", {refused_draw}, 0},
      {"batch --strict", {refused_draw}, 4},
      {"--strict batch", {silent_refusal}, 4},
      {"batch --strict", {false_lookup}, 0},
      {"batch --atomic", {false_lookup, refused_draw}, 4},
  };
  for (const Case& c : cases) {
    int code = -1;
    std::vector<json> answers = Batch(c.options, c.lines, &code);
    EXPECT_EQ(code, c.code) << c.options << " " << c.lines.back();
    if (c.options.find("--atomic") != std::string::npos) answers.pop_back();  // how it ended
    ASSERT_EQ(answers.size(), c.lines.size()) << c.options;
    EXPECT_EQ(answers.back()["result"], false) << c.options << " " << answers.back();
  }
  int code = -1;
  const std::vector<json> answers = Batch("batch", {R"({"op":"GetQuantiy","args":[]})"}, &code);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"]["number"], 438);
  EXPECT_NE(answers[0]["error"]["description"].get<std::string>().find("did you mean: GetQuantity"),
            std::string::npos)
      << answers[0];
}

TEST_F(CliBatchTest, UsageErrors) {
  // A reference of 99 characters leaves no room for "/1".
  const std::string too_long = "--reference " + std::string(99, 'R') + " batch";
  for (const std::string options :
       {"batch --frobnicate", "batch extra", "batch --retries 2", "batch --atomic --retries",
        "batch --atomic --retries -1", "batch --atomic --retries x", too_long.c_str()}) {
    int code = -1;
    EXPECT_TRUE(Batch(options, {}, &code).empty()) << options;
    EXPECT_EQ(code, 2) << options;
  }
}

// --reference R gives line n the reference R/n (a line's own "reference"
// wins), so a voucher of many postings under one reference posts each of
// them, and the same input run again posts none of them twice.
TEST_F(CliBatchTest, AReferenceIsNumberedPerLine) {
  ASSERT_EQ(RunQuorstock("--db '" + db_ + "' ledger enable").code, 0);
  const std::vector<std::string> voucher = {
      R"({"op":"ModifyCurrentQuantity","args":["01","A01","","",1,0]})",
      "",
      R"({"op":"ModifyCurrentQuantity","args":["01","A01","","",2,0]})",
      R"({"op":"ModifyCurrentQuantity","args":["01","A01","","",4,0],"reference":"own"})",
  };
  const double a01 = Quantity("A01");
  for (const char* options : {"--reference V-9 batch", "batch --atomic --reference V-9"}) {
    for (int run = 0; run < 2; ++run) {
      int code = -1;
      std::string err;
      const std::vector<json> answers = Batch(options, voucher, &code, &err);
      EXPECT_EQ(code, 0) << options << " run " << run << ": " << err;
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(answers.at(i)["result"], true) << options << " run " << run << ": " << answers[i];
      }
    }
  }
  EXPECT_EQ(Quantity("A01"), a01 + 7);  // posted once, whatever ran again
  CommandRun r = RunQuorstock("--db '" + db_ + "' history");
  std::vector<std::string> references;
  for (const json& m : Answers(r.out)) {
    if (!m["opening"].get<bool>()) references.push_back(m["reference"].get<std::string>());
  }
  EXPECT_EQ(references, (std::vector<std::string>{"V-9/1", "V-9/3", "own"}));

  // A reference of the longest that fits for lines 1 to 9 (98 characters
  // and "/9"): line 10's cannot be held and is refused, the others post.
  const std::string longest(98, 'L');
  std::vector<std::string> ten(10, R"({"op":"ModifyCurrentQuantity","args":["01","B01","","",1,0]})");
  int code = -1;
  const std::vector<json> answers = Batch("--reference " + longest + " batch", ten, &code);
  EXPECT_EQ(code, 3);
  ASSERT_EQ(answers.size(), 10u);
  EXPECT_EQ(answers[8]["result"], true);
  EXPECT_EQ(answers[9]["error"]["number"], 3163) << answers[9];
  EXPECT_EQ(answers[9]["line"], 10);
  EXPECT_NE(answers[9]["error"]["description"].get<std::string>().find("100 characters"),
            std::string::npos)
      << answers[9];
  r = RunQuorstock("--db '" + db_ + "' history --reference " + longest + "/9");
  EXPECT_EQ(Answers(r.out).size(), 1u) << r.out << r.err;
}

}  // namespace
}  // namespace quorstock::testing
