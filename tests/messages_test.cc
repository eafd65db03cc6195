// The message catalogue: both forms of every text, the shown texts of every
// kind of message in either language, and how the language is chosen.

#include "quorstock/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quorstock/errors.h"
#include "quorstock/failure.h"
#include "tests/test_support.h"

namespace quorstock::testing {
namespace {

using Message = RecordingMessageBox::Message;

constexpr char kClassic3021[] =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    "requires a current record.";

// Whether `text` holds a character of the CJK scripts or their punctuation
// and full-width forms: what an English reader cannot read.
bool HasCjk(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t code = lead;
    size_t length = 1;
    if (lead >= 0xF0) {
      code = lead & 0x07u;
      length = 4;
    } else if (lead >= 0xE0) {
      code = lead & 0x0Fu;
      length = 3;
    } else if (lead >= 0xC0) {
      code = lead & 0x1Fu;
      length = 2;
    }
    for (size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    i += length;
    if ((code >= 0x2E80 && code <= 0x9FFF) || (code >= 0xF900 && code <= 0xFAFF) ||
        (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFFEF)) {
      return true;
    }
  }
  return false;
}

std::set<std::string> Placeholders(std::string_view text) {
  std::set<std::string> found;
  for (const char* p : {"{name}", "{in}"}) {
    if (text.find(p) != std::string_view::npos) found.insert(p);
  }
  return found;
}

TEST(CatalogueTest, EveryEntryHasBothFormsAndEnglishNamesWhatClassicNames) {
  std::set<std::string> keys;
  ASSERT_EQ(Catalogue().size(), static_cast<size_t>(MessageId::kCount));
  for (const CatalogueEntry& e : Catalogue()) {
    SCOPED_TRACE(e.key);
    EXPECT_TRUE(keys.insert(e.key).second) << "key used twice";
    EXPECT_STRNE(e.classic, "");
    EXPECT_STRNE(e.english, "");
    EXPECT_FALSE(HasCjk(e.english)) << e.english;
    for (const std::string& p : Placeholders(e.classic)) {
      EXPECT_EQ(Placeholders(e.english).count(p), 1u) << p << " named only in the classic form";
    }
  }
}

TEST(CatalogueTest, PlaceholdersAreFilledOnceEachAsGiven) {
  EXPECT_EQ(MessageText(MessageId::kNoSuchOption, Language::kEnglish, "x{in}", "ST"),
            "No option \"x{in}\" in section \"ST\" of the account options");
  EXPECT_EQ(MessageText(MessageId::kNoSuchOption, Language::kClassic, "x", "ST"), kClassic3021);
  EXPECT_EQ(MessageText(MessageId::kCount, Language::kEnglish), "");
}

TEST(LanguageTest, NamesAreReadWithoutRegardToCase) {
  struct Case {
    const char* name;
    std::optional<Language> language;
  } const cases[] = {
      {"", Language::kClassic},   {"classic", Language::kClassic}, {"CLASSIC", Language::kClassic},
      {"en", Language::kEnglish}, {"EN", Language::kEnglish},      {"English", Language::kEnglish},
      {"zh", std::nullopt},       {"en_US", std::nullopt},         {" en", std::nullopt},
  };
  constexpr auto kUntouched = static_cast<Language>(7);
  for (const Case& c : cases) {
    Language language = kUntouched;
    EXPECT_EQ(ParseLanguage(c.name, &language), c.language.has_value()) << c.name;
    EXPECT_EQ(language, c.language.value_or(kUntouched)) << c.name;
  }
}

// Sets QUORSTOCK_LANG for its lifetime.
class LanguageVariable {
 public:
  explicit LanguageVariable(const char* value) {
    if (const char* old = std::getenv("QUORSTOCK_LANG")) previous_ = old;
    setenv("QUORSTOCK_LANG", value, 1);
  }
  ~LanguageVariable() {
    if (previous_) {
      setenv("QUORSTOCK_LANG", previous_->c_str(), 1);
    } else {
      unsetenv("QUORSTOCK_LANG");
    }
  }

 private:
  std::optional<std::string> previous_;
};

class MessagesTest : public AccountTest {
 protected:
  // The messages `action` shows on a fresh object on the account's kit in
  // `language`.
  std::vector<Message> ShownBy(Language language, const std::function<void(clsStock&)>& action) {
    clsStock stock;
    auto box = std::make_shared<RecordingMessageBox>();
    stock.SetMessageBox(box);
    stock.SetLanguage(language);
    EXPECT_TRUE(stock.Init(kit_));
    action(stock);
    return box->messages;
  }
};

// Every kind of message, through the path that shows it: classic mode shows
// the classic text unchanged, English mode an English text that says what
// it is about.
TEST_F(MessagesTest, EveryKindOfMessageIsShownInEitherLanguage) {
  Exec("INSERT INTO Inventory (cInvCode, bInvBatch) VALUES ('P', 0)");
  Exec(
      "INSERT INTO RdRecords (AutoID, cInvCode, iQuantity, iNum, iSOutQuantity, iSoutNum) "
      "VALUES (7, 'P', 10, 5, 8, 2)");
  struct Case {
    const char* kind;
    std::function<std::vector<Message>(Language)> show;
    std::string classic;
    std::string classic_title;
    std::vector<std::string> english_names;  // what the English text must name
    int number;                              // of the failure the box receives
  };
  auto on_stock = [this](std::function<void(clsStock&)> action) {
    return [this, action](Language language) { return ShownBy(language, action); };
  };
  auto dispatched = [](int32_t number, std::string description) {
    return [number, description](Language language) {
      RecordingMessageBox box;
      giRetryTimes = 0;
      HandleError(number, description, box, language);
      return box.messages;
    };
  };
  auto login = [](int16_t code) {
    return [code](Language language) {
      return std::vector<Message>{{LoginErrorText(code, language), Buttons::kOK, Icon::kNone, ""}};
    };
  };
  const Case cases[] = {
      {"batch refusal",
       on_stock([](clsStock& s) { s.ModifyInVouchSumOut(7, 2.5, 1); }),
       "批次管理存货，不能负出库！",
       "QuorStock",
       {"batch"},
       0},
      {"not set up",
       on_stock([](clsStock& s) { s.ModifyCurrentQuantity("01", "Z", "", "", 1, 0); }),
       "用户所选的数据在基础设置中没有被设置",
       "QuorStock",
       {"set up"},
       kMissingRelatedRecord},
      {"not locked",
       [this](Language language) {
         // The holder's transaction keeps the write lock; the impatient kit
         // gives up at once.
         auto holder = Kit::Open(target_);
         holder->connection().BeginTrans();
         ConnectionOptions impatient;
         impatient.busy_timeout = std::chrono::milliseconds(20);
         impatient.atomic_retry_for = std::chrono::milliseconds(0);
         clsStock stock;
         auto box = std::make_shared<RecordingMessageBox>();
         stock.SetMessageBox(box);
         stock.SetLanguage(language);
         EXPECT_TRUE(stock.Init(Kit::Open(target_, impatient)));
         stock.ModifyCurrentQuantity("01", "P", "", "", 1, 0);
         holder->connection().RollbackTrans();
         return box->messages;
       },
       "数据不能加锁,修改现存量失败",
       "QuorStock",
       {"locked"},
       kLockConflict},
      {"missing row",
       on_stock([](clsStock& s) { s.BatchHaveNotOut(99); }),
       kClassic3021,
       "QuorStock",
       {"RdRecords", "AutoID=99"},
       kNoCurrentRecord},
      {"no kit",
       [](Language language) {
         clsStock stock;
         auto box = std::make_shared<RecordingMessageBox>();
         stock.SetMessageBox(box);
         stock.SetLanguage(language);
         stock.GetQuantity("01", "P", "", "");
         return box->messages;
       },
       "Object variable or With block variable not set",
       "QuorStock",
       {"Init"},
       kObjectNotSet},
      {"login text", login(103), "口令不对(103)。", "", {"password", "103"}, 0},
      {"login text of an unknown code", login(999), "不明错误(999)。", "", {"999"}, 0},
      {"file text", dispatched(61, "Disk full"), "磁盘已满，继续吗？", "错误信息", {"disk"}, 61},
      {"retry suffix",
       dispatched(3045, "Could not use file; already in use."),
       "Could not use file; already in use.是否重试？",
       "错误信息",
       {"already in use.", "Retry?"},
       3045},
      {"unexpected", dispatched(9999, ""), "意外错误", "错误信息", {"Unexpected"}, 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::vector<Message> classic = c.show(Language::kClassic);
    const std::vector<Message> english = c.show(Language::kEnglish);
    ASSERT_EQ(classic.size(), 1u);
    ASSERT_EQ(english.size(), 1u);
    EXPECT_EQ(classic[0].text, c.classic);
    EXPECT_EQ(classic[0].title, c.classic_title);
    EXPECT_FALSE(HasCjk(english[0].text)) << english[0].text;
    EXPECT_FALSE(HasCjk(english[0].title)) << english[0].title;
    for (const std::string& name : c.english_names) {
      EXPECT_NE(english[0].text.find(name), std::string::npos) << english[0].text;
    }
    // The failure a box receives is the same whatever the language.
    EXPECT_EQ(classic[0].number, c.number);
    EXPECT_EQ(english[0].number, c.number);
    EXPECT_EQ(english[0].description, classic[0].description);
    EXPECT_EQ(english[0].buttons, classic[0].buttons);
    EXPECT_EQ(english[0].icon, classic[0].icon);
  }
}

// A failure names what was missing in a field of its own; its description
// stays the classic text.
TEST_F(MessagesTest, FailuresCarryWhatWasMissing) {
  struct Case {
    const char* label;
    std::function<void()> fail;
    int number;
    std::string missing, missing_in, classic, english;
  };
  const Case cases[] = {
      {"an option", [this] { stock_->GetInformation("ST", "nothere"); }, kNoCurrentRecord,
       "nothere", "ST", kClassic3021,
       "No option \"nothere\" in section \"ST\" of the account options"},
      {"a field by name",
       [this] {
         kit_->OpenRecordset(Statement("SELECT cName FROM AccInformation"))->Fields("cNo");
       },
       kItemNotFound, "cNo", "",
       "Item cannot be found in the collection corresponding to the requested name or ordinal: "
       "field 'cNo'.",
       "No field \"cNo\" in the rows read"},
      {"a field by position",
       [this] { kit_->OpenRecordset(Statement("SELECT cName FROM AccInformation"))->Fields(3); },
       kItemNotFound, "3", "",
       "Item cannot be found in the collection corresponding to the requested name or ordinal.",
       "No field at position 3 of the rows read"},
      {"a table", [this] { kit_->OpenRecordset(Statement("No Table"), kKindTable); }, kBadTableName,
       "No Table", "", "The table name 'No Table' is not valid.",
       "\"No Table\" is no table name (letters, digits and _ only)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.fail();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number(), c.number);
      EXPECT_EQ(failure.missing(), c.missing);
      EXPECT_EQ(failure.missing_in(), c.missing_in);
      EXPECT_EQ(failure.description(), c.classic);
      EXPECT_EQ(failure.Text(Language::kClassic), c.classic);
      EXPECT_EQ(failure.Text(Language::kEnglish), c.english);
    }
  }
  // An option with neither value nor default.
  SetOption("ST", "bBlank", kNull, kNull);
  try {
    stock_->GetInformation("ST", "bBlank");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.number(), kInvalidUseOfNull);
    EXPECT_EQ(failure.description(), "Invalid use of Null");
    EXPECT_EQ(failure.Text(Language::kEnglish),
              "Option \"bBlank\" in section \"ST\" has neither a value nor a default");
  }
  // A text of the engine's own reads the same in both.
  const Failure engine(kDatabaseError, "no such table: Nowhere");
  EXPECT_EQ(engine.Text(Language::kEnglish), engine.description());
}

TEST_F(MessagesTest, AMissingOptionShownByAnOperationIsNamed) {
  Exec("DELETE FROM AccInformation WHERE cSysId='ST' AND cName='sCanUseQuantity'");
  const auto english = ShownBy(Language::kEnglish, [](clsStock& s) {
    EXPECT_FALSE(s.ModifyCurrentQuantity("01", "P", "", "", 1, 0));
  });
  ASSERT_EQ(english.size(), 1u);
  EXPECT_EQ(english[0].text,
            "No option \"sCanUseQuantity\" in section \"ST\" of the account options");
  EXPECT_EQ(english[0].description, kClassic3021);
}

TEST_F(MessagesTest, AnObjectsOwnLanguageWinsOverItsKits) {
  struct Case {
    Language kit;
    std::optional<Language> object;
    Language shown;
  } const cases[] = {
      {Language::kClassic, std::nullopt, Language::kClassic},
      {Language::kEnglish, std::nullopt, Language::kEnglish},
      {Language::kEnglish, Language::kClassic, Language::kClassic},
      {Language::kClassic, Language::kEnglish, Language::kEnglish},
  };
  for (const Case& c : cases) {
    kit_->SetLanguage(c.kit);
    stock_->SetLanguage(c.object);
    EXPECT_EQ(stock_->language(), c.shown);
  }
  // The kit's language is read when a message is shown, not at Init.
  stock_->SetLanguage(std::nullopt);
  kit_->SetLanguage(Language::kEnglish);
  box_->messages.clear();
  stock_->ModifyCurrentQuantity("01", "Z", "", "", 1, 0);
  ASSERT_EQ(box_->messages.size(), 1u);
  EXPECT_FALSE(HasCjk(box_->messages[0].text));
}

TEST_F(MessagesTest, TheEnvironmentChoosesAKitsStartingLanguage) {
  struct Case {
    const char* value;
    Language language;
  } const cases[] = {{"en", Language::kEnglish},
                     {"classic", Language::kClassic},
                     {"", Language::kClassic},
                     {"klingon", Language::kClassic}};
  for (const Case& c : cases) {
    LanguageVariable variable(c.value);
    auto kit = Kit::Open(target_);
    EXPECT_EQ(kit->language(), c.language) << c.value;
    kit->SetLanguage(Language::kClassic);
    EXPECT_EQ(kit->language(), Language::kClassic) << "an explicit setting wins";
    // A kit made before the variable was set keeps what it started with.
    EXPECT_EQ(kit_->language(), Language::kClassic);
  }
}

// (The locale's part is in cli_test; here the locale is C, which is English.)
TEST(MessagesCommandTest, TheOptionAndTheVariableChooseTheLanguage) {
  struct Case {
    const char* args;
    const char* variable;  // nullptr: unset
    int code;
    const char* text;  // in standard output, or in standard error for code 2
  } const cases[] = {
      {"login-error-text 103", nullptr, 0, "The password is wrong (103)."},
      {"--lang zh login-error-text 103", nullptr, 0, "口令不对(103)。"},
      {"login-error-text 103", "classic", 0, "口令不对(103)。"},
      {"login-error-text 103", "en", 0, "The password is wrong (103)."},
      {"--lang classic login-error-text 103", "en", 0, "口令不对(103)。"},
      {"--lang en login-error-text 103", "zh", 0, "The password is wrong (103)."},
      {"--lang en handle-error 55", nullptr, 0, "The file is already open"},
      {"--lang xx login-error-text 103", nullptr, 2, "unknown language 'xx'"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"LC_ALL", "C"}, {"LC_MESSAGES", ""}, {"LANG", ""}};
    if (c.variable) env.emplace_back("QUORSTOCK_LANG", c.variable);
    const CommandRun run = RunQuorstock(c.args, env);
    EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.err;
    const std::string& where = c.code == 2 ? run.err : run.out;
    EXPECT_NE(where.find(c.text), std::string::npos) << c.args << ": " << where;
  }
}

// What the command passes on (exit 3) and the failures behind its messages
// are described in the chosen language too.
TEST(MessagesCommandTest, PassedOnAndShownFailuresFollowTheLanguage) {
  TempDir dir;
  const std::string db = ShellQuote(dir.File("account.db"));
  ASSERT_EQ(RunQuorstock("--db " + db + " init --demo").code, 0);
  const CommandRun passed =
      RunQuorstock("--db " + db + " --lang en call GetInformation ST nothere");
  EXPECT_EQ(passed.code, 3) << passed.err;
  EXPECT_NE(passed.out.find("No option"), std::string::npos) << passed.out;
  EXPECT_NE(passed.out.find("nothere"), std::string::npos) << passed.out;
  const CommandRun shown = RunQuorstock("--db " + db + " --lang en call BatchHaveNotOut 999");
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("AutoID=999"), std::string::npos) << shown.out;
  EXPECT_EQ(
      RunQuorstock("--db " + db + " --lang zh call GetInformation ST nothere").out.find("nothere"),
      std::string::npos)
      << "the classic text stays as it was";
}

// The page that lists the texts holds the catalogue as it is: on a change,
// the table printed here replaces the page's.
TEST(CatalogueTest, ThePageListsEveryEntry) {
  auto cell = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (c == '\r') {
        out += "<br>";
      } else if (c == '|') {
        out += "\\|";
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string table = "| key | classic | English |\n|---|---|---|\n";
  for (const CatalogueEntry& e : Catalogue()) {
    table +=
        "| `" + std::string(e.key) + "` | " + cell(e.classic) + " | " + cell(e.english) + " |\n";
  }
  std::ifstream file(std::string(QUORSTOCK_SOURCE_DIR) + "/docs/messages.md");
  ASSERT_TRUE(file) << "docs/messages.md is missing";
  std::ostringstream page;
  page << file.rdbuf();
  const std::string text = page.str();
  const std::string begin = "<!-- catalogue -->\n";
  const size_t from = text.find(begin);
  const size_t to = text.find("<!-- end of catalogue -->");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(text.substr(from + begin.size(), to - from - begin.size()), table)
      << "the table for docs/messages.md:\n"
      << table;
}

}  // namespace
}  // namespace quorstock::testing
