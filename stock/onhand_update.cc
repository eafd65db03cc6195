#include <cmath>
#include <initializer_list>
#include <optional>

#include "dataaccess/code_width.h"
#include "platform/number_text.h"
#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "stock/arithmetic.h"
#include "stock/guard.h"
#include "stock/ledger_write.h"
#include "stock/options.h"
#include "stock/stock_rep.h"
#include "stock/stock_rows.h"

namespace quorstock {

void AndAttribute(Statement& st, const char* column, const std::string& code) {
  if (code.empty()) {
    st << " AND (" << column << " IS NULL OR " << column << "='')";
  } else {
    st << " AND " << column << "=";
    st.Code(code);
  }
}

namespace {

constexpr MessageId kNotSetUpText = MessageId::kNotSetUp;
constexpr MessageId kNotLockedText = MessageId::kNotLocked;

// The option text becomes part of the selection, so it must be one of the
// formulas this library knows, never whatever an account row happens to hold.
const AvailabilityFormula& ConfiguredFormula(const std::string& option_value) {
  return RequireAvailabilityFormula(option_value, "the on-hand stock was not changed");
}

void AndFreeAttributes(Statement& st, const std::string& f1, const std::string& f2) {
  AndAttribute(st, "cFree1", f1);
  AndAttribute(st, "cFree2", f2);
}

// One call's stock row and its changes.
struct Posting {
  const std::string& wh;
  const std::string& inv;
  const std::string& f1;
  const std::string& f2;
  double quantity, num, out_quantity, out_num, in_quantity, in_num;
};

// The condition that names the posting's one stock row; the selection and
// the update spell their keywords differently, and both spellings are kept.
void WhereStockRow(Statement& st, const char* where_warehouse, const char* and_item,
                   const Posting& p) {
  st << where_warehouse;
  st.Code(p.wh);
  st << and_item;
  st.Code(p.inv);
  AndFreeAttributes(st, p.f1, p.f2);
}

// Only the figures are read back. The other columns and iUseQuantity stay
// in the selection as hosts have always seen it: the selection carries the
// availability formula, so a formula the database cannot evaluate fails
// here, before anything is written.
Statement RowSelection(const AvailabilityFormula& formula, const Posting& p) {
  Statement st;
  st << "    Select  cWhCode, cInvCode, iQuantity, iNum, cFree1, cFree2, fOutQuantity, fOutNum, "
     << " fInQuantity, fInNum," << formula.option_value << " AS iUseQuantity "
     << "      From    CurrentStock";
  // The figures read here are written back as absolute values, so the row
  // must stay locked until the write is committed; an empty selection locks
  // the range on SQL Server, elsewhere the unique key turns a competing
  // insert into a retry.
  st.UpdateLock();
  WhereStockRow(st, "     Where    cWhcode=", "       And    cInvCode=", p);
  return st;
}

// A stock figure must stay a number: a sum beyond the double range would be
// stored as infinity, after which every sum over the row reads as nothing.
// The row is locked, so the database's own additions give exactly these.
void RequireFiniteFigures(std::initializer_list<double> figures) {
  for (double figure : figures) {
    if (std::isnan(figure)) throw Failure::InvalidArgument("the number is not finite (NaN)");
    if (!std::isfinite(figure)) {
      throw Failure(kOverflow,
                    "Overflow: the stock figure would leave the range of numbers; "
                    "the on-hand stock was not changed.");
    }
  }
}

double StoredPlus(const Value& stored, double change) { return LeadingNumber(stored) + change; }

// On-hand figures are summed exactly here and written as absolute values;
// the committed and expected ones are added by the database.
Statement RowUpdate(const Recordset& row, const Posting& p) {
  const Value& count = row.Fields("iNum");
  RequireFiniteFigures({StoredPlus(row.Fields("iQuantity"), p.quantity), StoredPlus(count, p.num),
                        StoredPlus(row.Fields("fOutQuantity"), p.out_quantity),
                        StoredPlus(row.Fields("fOutNum"), p.out_num),
                        StoredPlus(row.Fields("fInQuantity"), p.in_quantity),
                        StoredPlus(row.Fields("fInNum"), p.in_num)});
  const double quantity = ExactAddSubOrThrow(Value(NullToText(row.Fields("iQuantity"))),
                                             Value(PaddedNumberText(p.quantity)), "+");
  const double num =
      ExactAddSubOrThrow(count.IsNull() ? Value(0.0) : count, Value(PaddedNumberText(p.num)), "+");
  RequireFiniteFigures({quantity, num});
  Statement st;
  st << "Update CurrentStock Set iQuantity=";
  st.Number(quantity);
  st << ",iNum=";
  st.Number(num);
  // A figure nobody has set yet is nothing committed or expected, and the
  // change must still count.
  st << ",fOutQuantity=ISNULL(fOutQuantity,0)+";
  st.Number(p.out_quantity);
  st << ",fOutNum=ISNULL(fOutNum,0)+";
  st.Number(p.out_num);
  st << ","
     << " fInQuantity=ISNULL(fInQuantity,0)+";
  st.Number(p.in_quantity);
  st << ", fInNum=ISNULL(fInNum,0)+ ";
  st.Number(p.in_num);
  WhereStockRow(st, " Where    cWhcode=", " And    cInvCode=", p);
  return st;
}

Statement RowInsert(const Posting& p) {
  RequireFiniteFigures({p.quantity, p.num, p.out_quantity, p.out_num, p.in_quantity, p.in_num});
  Statement st;
  st << "Insert INTO Currentstock "
        "(cWhCode,cInvCode,cFree1,cFree2,iQuantity,iNum,fOutQuantity,fOutNum,fInQuantity,fInNum)"
        " Values(";
  st.Code(p.wh);
  st << ",";
  st.Code(p.inv);
  st << ",";
  for (const std::string* free : {&p.f1, &p.f2}) {
    if (free->empty()) {
      st << "Null,";
    } else {
      st.Code(*free);
      st << ",";
    }
  }
  for (double figure : {p.quantity, p.num, p.out_quantity, p.out_num, p.in_quantity}) {
    st.Number(figure);
    st << ",";
  }
  st.Number(p.in_num);
  st << ")";
  return st;
}

}  // namespace

bool clsStock::ModifyCurrentQuantity(const std::string& strWhCode, const std::string& strInvCode,
                                     const std::string& strFree1, const std::string& strFree2,
                                     double dblQuantity, double dblNum, double fOutQuantity,
                                     double fOutNum, double fInQuantity, double fInNum,
                                     double /*iOldQuantity*/) {
  // iOldQuantity has never played a part; it stays for the callers that pass it.
  auto message = [](const Failure& failure) -> Shown {
    if (failure.number() == kMissingRelatedRecord) {
      return Shown{kNotSetUpText, Buttons::kOK, Icon::kInformation};
    }
    if (failure.number() == kLockConflict) return Shown{kNotLockedText, Buttons::kOK, Icon::kNone};
    return DescriptionOnly(failure);
  };
  const Posting posting{strWhCode, strInvCode,   strFree1, strFree2,    dblQuantity,
                        dblNum,    fOutQuantity, fOutNum,  fInQuantity, fInNum};
  return Guarded<bool>(
      *this,
      [&](bool& result) {
        // Before anything reaches the database: a code over its width could
        // match no stock row, and an insert of it is refused alike on every
        // engine, whose own refusals name other columns or none.
        RequireCodesFit({{"cWhCode", strWhCode},
                         {"cInvCode", strInvCode},
                         {"cFree1", strFree1},
                         {"cFree2", strFree2}});
        const AvailabilityFormula& formula =
            ConfiguredFormula(GetInformation("ST", "sCanUseQuantity"));
        Connection& connection = rep_->data().connection();
        MovementWriter ledger(
            rep_->data(),
            MovementPosting{false, strWhCode, strInvCode, strFree1, strFree2, 0, dblQuantity,
                            dblNum, fOutQuantity, fOutNum, fInQuantity, fInNum});
        // Read and write in one step: a writer between them would otherwise
        // be overwritten by figures computed from what it replaced, and two
        // first postings would both insert. The row read is the row written
        // (or the key inserted), so on a cluster the certification of that
        // write catches a writer on another node that no lock held off.
        // The movement is part of the step: a change is never kept without
        // it, nor a movement without its change.
        connection.RunAtomic([&] {
          if (ledger.AppliedBefore()) return;
          auto row = connection.OpenRecordset(RowSelection(formula, posting));
          // The repeat of an applied posting answers as the posting did,
          // whatever the row's figures would make of it now.
          if (row->RecordCount() > 1) {
            if (ledger.AppliedBeforeRefusal()) return;
            throw Failure(kDatabaseError,
                          "Several stock rows match warehouse '" + strWhCode + "', item '" +
                              strInvCode +
                              "' and these free attributes; the on-hand stock was not changed.");
          }
          std::optional<Statement> write;
          try {
            write.emplace(row->RecordCount() == 1 ? RowUpdate(*row, posting) : RowInsert(posting));
          } catch (const Failure&) {
            if (ledger.AppliedBeforeRefusal()) return;
            throw;
          }
          row->Close();
          connection.Execute(*write);
          ledger.Write();
        });
        result = true;
      },
      message);
}

}  // namespace quorstock
