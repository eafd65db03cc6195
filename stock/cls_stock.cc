#include "quorstock/cls_stock.h"

#include "quorstock/failure.h"
#include "stock/guard.h"
#include "stock/stock_rep.h"

namespace quorstock {

clsStock::clsStock() : rep_(std::make_unique<Rep>()) { rep_->message_box_ = DefaultMessageBox(); }

clsStock::~clsStock() = default;

void clsStock::SetMessageBox(std::shared_ptr<MessageBox> box) {
  rep_->message_box_ = box ? std::move(box) : DefaultMessageBox();
}

MessageBox& clsStock::message_box() { return *rep_->message_box_; }

void clsStock::SetLanguage(std::optional<Language> language) { rep_->language_ = language; }

Language clsStock::language() const {
  if (rep_->language_) return *rep_->language_;
  return rep_->m_objData ? rep_->m_objData->language() : LanguageFromEnvironment();
}

const std::string& clsStock::m_strSql() const { return rep_->m_strSql_; }

Shown DescriptionOnly(const Failure& /*failure*/) {
  return Shown{std::nullopt, Buttons::kOK, Icon::kNone};
}

void Show(clsStock& stock, const Shown& message) {
  // A message that is no failure always names its entry.
  const std::string text =
      message.text ? MessageText(*message.text, stock.language()) : std::string();
  stock.message_box().Show(text, message.buttons, message.icon, kDefaultTitle);
}

void ShowFailure(clsStock& stock, const Failure& failure, Shown (*message)(const Failure&)) {
  const Shown shown = message(failure);
  const Language language = stock.language();
  const std::string text = shown.text ? MessageText(*shown.text, language) : failure.Text(language);
  stock.message_box().ShowFailure(text, shown.buttons, shown.icon, kDefaultTitle, failure);
}

Kit& clsStock::Rep::data() {
  if (!m_objData) throw Failure::ObjectNotSet();
  return *m_objData;
}

bool clsStock::Init(std::shared_ptr<Kit> QuorData) {
  rep_->m_objData = std::move(QuorData);
  // The option table of an earlier Init holds that account's connection
  // open. Nothing reads the table, so it goes now rather than only when the
  // new one opens: a failed Init must not keep the previous account held.
  rep_->m_rsAccInfo.reset();
  return Guarded<bool>(*this, [&](bool& result) {
    // The option table stays open for the object's lifetime; opening it is
    // what proves, early, that the kit reaches an account database.
    rep_->m_rsAccInfo = rep_->data().OpenRecordset(Statement("AccInformation"), kKindTable);
    result = true;
  });
}

std::string clsStock::GetInformation(const std::string& cSysId, const std::string& cName) {
  Statement sql("Select * From Accinformation Where ");
  sql << "  cSysId=";
  sql.Code(cSysId);
  sql << " And cName=";
  sql.Code(cName);
  rep_->m_strSql_ = sql.sql();
  auto options = rep_->data().OpenRecordset(sql);
  // The failures name the option: "no current record" alone does not tell a
  // host which row of its account is missing.
  const Value* value = nullptr;
  try {
    value = &options->Fields("cValue");
  } catch (const Failure& failure) {
    if (failure.number() != kNoCurrentRecord) throw;
    throw Failure(kNoCurrentRecord, MessageId::kNoSuchOption, cName, cSysId);
  }
  if (value->IsNull()) {
    value = &options->Fields("cDefault");
    if (value->IsNull()) throw Failure(kInvalidUseOfNull, MessageId::kOptionIsNull, cName, cSysId);
  }
  std::string result = value->ToText();
  options->Close();
  return result;
}

}  // namespace quorstock
