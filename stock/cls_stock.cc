#include "quorstock/cls_stock.h"

#include "quorstock/failure.h"
#include "stock/guard.h"

namespace quorstock {

clsStock::clsStock() : message_box_(DefaultMessageBox()) {}

clsStock::~clsStock() = default;

void clsStock::SetMessageBox(std::shared_ptr<MessageBox> box) {
  message_box_ = box ? std::move(box) : DefaultMessageBox();
}

clsStock::Shown clsStock::DescriptionOnly(const Failure& failure) {
  return Shown{failure.description(), Buttons::kOK, Icon::kNone};
}

void clsStock::Show(const Shown& message) {
  message_box_->Show(message.text, message.buttons, message.icon, kDefaultTitle);
}

void clsStock::ShowFailure(const Failure& failure, Shown (*message)(const Failure&)) {
  const Shown shown = message(failure);
  message_box_->ShowFailure(shown.text, shown.buttons, shown.icon, kDefaultTitle, failure);
}

Kit& clsStock::data() {
  if (!m_objData) throw Failure::ObjectNotSet();
  return *m_objData;
}

bool clsStock::Init(std::shared_ptr<Kit> QuorData) {
  m_objData = std::move(QuorData);
  // The option table of an earlier Init holds that account's connection
  // open. Nothing reads the table, so it goes now rather than only when the
  // new one opens: a failed Init must not keep the previous account held.
  m_rsAccInfo.reset();
  return Guarded<bool>([&](bool& result) {
    // The option table stays open for the object's lifetime; opening it is
    // what proves, early, that the kit reaches an account database.
    m_rsAccInfo = data().OpenRecordset(Statement("AccInformation"), kKindTable);
    result = true;
  });
}

std::string clsStock::GetInformation(const std::string& cSysId, const std::string& cName) {
  Statement sql("Select * From Accinformation Where ");
  sql << "  cSysId=";
  sql.Code(cSysId);
  sql << " And cName=";
  sql.Code(cName);
  m_strSql_ = sql.sql();
  auto options = data().OpenRecordset(sql);
  const Value& value = options->Fields("cValue");
  std::string result = value.IsNull() ? options->Fields("cDefault").ToText() : value.ToText();
  options->Close();
  return result;
}

}  // namespace quorstock
