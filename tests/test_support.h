#ifndef QUORSTOCK_TESTS_TEST_SUPPORT_H_
#define QUORSTOCK_TESTS_TEST_SUPPORT_H_

// Fixtures for tests on real account databases.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "quorstock/cls_stock.h"
#include "quorstock/kit.h"
#include "quorstock/message_box.h"

namespace quorstock::testing {

// A message box that records what it was asked to show and answers with a
// preset button (the first button of the set by default).
class RecordingMessageBox : public MessageBox {
 public:
  struct Message {
    std::string text;
    Buttons buttons;
    Icon icon;
    std::string title;
  };
  Answer Show(const std::string& text, Buttons buttons, Icon icon,
              const std::string& title) override;
  std::vector<Message> messages;
  std::optional<Answer> answer;
};

// A fresh folder under the build tree (or the system temp folder), removed
// with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A new account database (the tables and the default option rows, no demo
// rows) in a temp folder, with a kit and an initialised clsStock whose
// messages are recorded.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs one statement with bound values, for arranging rows.
  void Exec(const std::string& sql, std::initializer_list<Value> values = {});
  void SetOption(const std::string& sys, const std::string& name, Value value,
                 Value default_value = Value::Null());
  // The first column of the first row of a query.
  Value Scalar(const std::string& sql, std::initializer_list<Value> values = {});

  TempDir dir_;
  std::string db_path_;
  std::shared_ptr<Kit> kit_;
  std::shared_ptr<RecordingMessageBox> box_;
  std::unique_ptr<clsStock> stock_;
};

}  // namespace quorstock::testing

#endif  // QUORSTOCK_TESTS_TEST_SUPPORT_H_
