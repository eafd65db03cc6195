#include "tests/test_support.h"

#include <atomic>
#include <cstdlib>
#include <random>

#include "schema/schema.h"

namespace quorstock::testing {

Answer RecordingMessageBox::Show(const std::string& text, Buttons buttons, Icon icon,
                                 const std::string& title) {
  messages.push_back(Message{text, buttons, icon, title});
  return answer ? *answer : FirstButton(buttons);
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::filesystem::path base = std::filesystem::temp_directory_path();
  if (const char* env = std::getenv("QUORSTOCK_TEST_TMP")) base = env;
  std::random_device rd;
  path_ = base / ("qs-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;  // a leftover temp folder is no reason to fail a test
  std::filesystem::remove_all(path_, ignored);
}

void AccountTest::SetUp() {
  db_path_ = dir_.File("account.db");
  kit_ = Kit::Open(db_path_);
  CreateAccount(kit_->connection(), false);
  box_ = std::make_shared<RecordingMessageBox>();
  stock_ = std::make_unique<clsStock>();
  stock_->SetMessageBox(box_);
  ASSERT_TRUE(stock_->Init(kit_));
}

namespace {

// Binds `values` in order at each "?" of `sql`.
Statement WithValues(const std::string& sql, std::initializer_list<Value> values) {
  Statement st;
  auto next = values.begin();
  for (char c : sql) {
    if (c == '?') {
      st.Bind(*next++);
    } else {
      st << std::string_view(&c, 1);
    }
  }
  return st;
}

}  // namespace

void AccountTest::Exec(const std::string& sql, std::initializer_list<Value> values) {
  kit_->Execute(WithValues(sql, values));
}

void AccountTest::SetOption(const std::string& sys, const std::string& name, Value value,
                            Value default_value) {
  Exec("DELETE FROM AccInformation WHERE cSysId=? AND cName=?", {sys, name});
  Exec("INSERT INTO AccInformation (cSysId, cName, cValue, cDefault) VALUES (?,?,?,?)",
       {sys, name, value, default_value});
}

Value AccountTest::Scalar(const std::string& sql, std::initializer_list<Value> values) {
  return kit_->OpenRecordset(WithValues(sql, values))->Fields(0);
}

}  // namespace quorstock::testing
