#include "quorstock/ledger.h"

#include <utility>

#include "dataaccess/capabilities.h"
#include "dataaccess/code_width.h"
#include "platform/number_text.h"
#include "platform/text.h"
#include "quorstock/failure.h"
#include "schema/schema.h"
#include "stock/arithmetic.h"
#include "stock/ledger_write.h"

namespace quorstock {

bool LedgerEnabled(Kit& kit) {
  Kit::LedgerState state = kit.ledger_state();
  if (state == Kit::LedgerState::kUnknown) {
    state = LedgerTableExists(kit.connection()) ? Kit::LedgerState::kPresent
                                                : Kit::LedgerState::kAbsent;
    kit.set_ledger_state(state);
  }
  return state == Kit::LedgerState::kPresent;
}

void EnableLedger(Kit& kit) {
  CreateLedger(kit.connection(), kit.posting_context().user);
  kit.set_ledger_state(Kit::LedgerState::kPresent);
}

namespace {

constexpr const char* kKindOnHand = "onhand";
constexpr const char* kKindIssued = "issued";

// A code as the movement stores it: an absent free attribute is NULL, as on
// the stock row the posting inserts.
void BindCodeOrNull(Statement& st, std::string_view code) {
  if (code.empty()) {
    st.Bind(Value::Null());
  } else {
    st.Code(code);
  }
}

void BindTextOrNull(Statement& st, const std::string& text) {
  st.Bind(text.empty() ? Value::Null() : Value(text));
}

// Codes compare as the database compares them: without regard to case, an
// absent attribute and an empty one the same.
bool SameCode(const Value& stored, std::string_view code) {
  return EqualsIgnoreCase(NullToText(stored), code);
}

// A figure as the posting bound it (its 15-digit value) against the one the
// movement holds.
bool SameFigure(const Value& stored, double figure) {
  return !stored.IsNull() && LeadingNumber(stored) == LeadingNumberOfNumberText(figure);
}

}  // namespace

MovementWriter::MovementWriter(Kit& kit, MovementPosting posting)
    : kit_(kit), posting_(std::move(posting)) {
  enabled_ = LedgerEnabled(kit_);
  if (!enabled_) return;
  context_ = kit_.posting_context();
  RequireCodesFit({{"cReference", context_.reference}, {"cUser", context_.user}});
}

// Where the engine asks for it (MariaDB), a repeat is found before the
// change rather than undone after it: with the change made and then undone
// to the step's savepoint (the reference key refusing the movement), a
// Galera cluster's other nodes were seen to keep the undone change while the
// posting node did not. Plain SQL over the text protocol did not show it
// again; until its cause is known, a step there writes nothing it then has
// to undo.
bool MovementWriter::ReadsFirst() const {
  return CapabilitiesOf(kit_.connection()).reads_key_before_write;
}

bool MovementWriter::AppliedBefore() {
  if (!enabled_ || context_.reference.empty()) return false;
  const bool rerun = runs_++ > 0;
  if (!rerun && !ReadsFirst()) return false;
  // The first read takes no lock, so that postings with different
  // references do not lock each other's gaps of the key; a rerun follows a
  // duplicate key and reads the latest.
  return Lookup(rerun);
}

bool MovementWriter::AppliedBeforeRefusal() {
  if (!enabled_ || context_.reference.empty()) return false;
  // Where the step read before the change, this run has looked already.
  if (runs_ > 0 && ReadsFirst()) return false;
  return Lookup(runs_ > 1);
}

bool MovementWriter::Lookup(bool locked) {
  Statement st(
      "SELECT cWhCode, cInvCode, cFree1, cFree2, RdID, iQuantity, iNum, fOutQuantity, "
      "fOutNum, fInQuantity, fInNum FROM StockMovement");
  if (locked) st.UpdateLock();
  st << " WHERE cReference=";
  st.Bind(Value(context_.reference));
  st << " AND cKind=";
  st.Bind(Value(posting_.issued ? kKindIssued : kKindOnHand));
  auto found = kit_.connection().OpenRecordset(st);
  if (found->RecordCount() == 0) return false;
  const MovementPosting& p = posting_;
  bool same;
  if (p.issued) {
    const Value& row = found->Fields("RdID");
    same = !row.IsNull() && LeadingNumber(row) == p.row &&
           SameFigure(found->Fields("iQuantity"), p.quantity) &&
           SameFigure(found->Fields("iNum"), p.num);
  } else {
    same = SameCode(found->Fields("cWhCode"), p.warehouse) &&
           SameCode(found->Fields("cInvCode"), p.item) &&
           SameCode(found->Fields("cFree1"), p.free1) &&
           SameCode(found->Fields("cFree2"), p.free2) &&
           SameFigure(found->Fields("iQuantity"), p.quantity) &&
           SameFigure(found->Fields("iNum"), p.num) &&
           SameFigure(found->Fields("fOutQuantity"), p.out_quantity) &&
           SameFigure(found->Fields("fOutNum"), p.out_num) &&
           SameFigure(found->Fields("fInQuantity"), p.in_quantity) &&
           SameFigure(found->Fields("fInNum"), p.in_num);
  }
  if (!same) throw Failure(kReferenceReused, MessageId::kReferenceReused, context_.reference);
  return true;
}

void MovementWriter::Write() {
  if (!enabled_) return;
  const MovementPosting& p = posting_;
  Statement st;
  if (p.issued) {
    // The row's item, and the warehouse and free attributes of its batch
    // register row, in the same statement: a draw on a missing row changed
    // nothing and leaves no movement.
    st << "INSERT INTO StockMovement (cKind, cWhCode, cInvCode, cFree1, cFree2, RdID, iQuantity, "
          "iNum, cReference, cUser) SELECT 'issued', MainBatch.cWhCode, RdRecords.cInvCode, "
          "MainBatch.cFree1, MainBatch.cFree2, RdRecords.AutoID, ";
    st.Number(p.quantity);
    st << ", ";
    st.Number(p.num);
    st << ", ";
    BindTextOrNull(st, context_.reference);
    st << ", ";
    BindTextOrNull(st, context_.user);
    st << " FROM RdRecords LEFT JOIN MainBatch ON MainBatch.RdID=RdRecords.AutoID "
          "WHERE RdRecords.AutoID=";
    st.Integer(p.row);
  } else {
    st << "INSERT INTO StockMovement (cKind, cWhCode, cInvCode, cFree1, cFree2, iQuantity, iNum, "
          "fOutQuantity, fOutNum, fInQuantity, fInNum, cReference, cUser) VALUES ('onhand', ";
    st.Code(p.warehouse);
    st << ", ";
    st.Code(p.item);
    st << ", ";
    BindCodeOrNull(st, p.free1);
    st << ", ";
    BindCodeOrNull(st, p.free2);
    for (double figure : {p.quantity, p.num, p.out_quantity, p.out_num, p.in_quantity, p.in_num}) {
      st << ", ";
      st.Number(figure);
    }
    st << ", ";
    BindTextOrNull(st, context_.reference);
    st << ", ";
    BindTextOrNull(st, context_.user);
    st << ")";
  }
  kit_.connection().Execute(st);
}

}  // namespace quorstock
