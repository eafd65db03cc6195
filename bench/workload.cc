/*
 * Builds a deterministic list of calls for each benchmarked operation from an AccountShape, and
 * runs one call through clsStock. Reading operations pick rows and inbound ids by hashing a seed
 * derived from the operation with the call's index. Writing operations use only the stock rows of
 * their own writer slot (k * kRowsPerItem + slot). They then append negated take-backs or a
 * reversal voucher, so one full pass leaves the account as it was. Invoke dispatches one call to
 * the library. For vouchers, PostVoucher makes four library calls per row, the count LibraryCalls
 * reports.
 */
#include "bench/workload.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace quorstock::bench {
namespace {

// Each call again with its amounts negated, in the same order, so that a
// pass leaves the account as it found it.
void AppendTakeBacks(std::vector<Call>& calls) {
  // The size is taken before the loop so that appended take-backs are not negated in turn; [a, b]
  // becomes [a, b, -a, -b].
  const size_t n = calls.size();
  for (size_t i = 0; i < n; ++i) {
    Call back = calls[i];
    back.quantity = -back.quantity;
    back.num = -back.num;
    calls.push_back(std::move(back));
  }
}

// Writing benchmarks each own a quarter of the stock rows (and the inbound
// rows received into them), so that none changes what another replays.
// Reading benchmarks read anywhere: what they run does not depend on the
// figures they read.
int WriterSlot(Op op) {
  // The -1 given for reading operations is what Writes tests.
  switch (op) {
    case Op::kModifyCurrentQuantity:
      return 0;
    case Op::kModifyInVouchSumOut:
      return 1;
    case Op::kVoucher:
      return 2;
    case Op::kVoucherInTransaction:
      return 3;
    default:
      return -1;
  }
}

// `count` distinct stock rows of writer slot `slot`, scattered over the
// table: the slot's rows visited with a stride coprime to their number.
std::vector<int64_t> SlotRows(const AccountShape& shape, int slot, int count) {
  // Rows k * kRowsPerItem + slot for k in [0, per_slot) belong to the slot.
  const int64_t per_slot = shape.rows() / AccountShape::kRowsPerItem;
  // A stride can give at most per_slot distinct rows, so asking for more fails here instead of
  // repeating a row.
  if (count > per_slot) {
    throw std::runtime_error("the account has too few rows for " + std::to_string(count) +
                             " distinct postings");
  }
  // The stride starts odd and stays odd as it steps by 2 until it shares no factor with per_slot.
  // Then i * stride modulo per_slot hits a different k for each i below per_slot.
  int64_t stride = 104729;
  while (std::gcd(stride, per_slot) != 1) stride += 2;
  std::vector<int64_t> rows;
  rows.reserve(count);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t k = static_cast<int64_t>((i * stride + 17) % per_slot);
    rows.push_back(k * AccountShape::kRowsPerItem + slot);
  }
  return rows;
}

// The second unit drawn with a quantity: by the item's rate, 0 without one.
double NumFor(const AccountShape& shape, int64_t item, double quantity) {
  // Without a rate on the item the second unit is 0; with one, it is Quarter of quantity / rate.
  const auto rate = shape.Item(item).exch_rate;
  return rate ? Quarter(quantity / *rate) : 0;
}

// Only the key fields are copied; amounts and id stay 0 for the caller to set.
Call StockCall(const AccountShape& shape, int64_t row) {
  const StockRow r = shape.Stock(row);
  Call c;
  c.wh = r.wh;
  c.inv = r.inv;
  c.f1 = r.f1;
  c.f2 = r.f2;
  return c;
}

// A draw on inbound row `id` that fits what it still holds; now and then
// exactly all of it, so that the used-up flag changes too.
double DrawOn(const InboundRow& row, uint64_t field, double cap) {
  // When Mix(row.id, field) is a multiple of 20 the draw is the whole remaining amount; otherwise
  // Amount gets the smaller of remaining and cap as its bound.
  const double remaining = Quarter(row.Remaining());
  if (Mix(row.id, field) % 20 == 0) return remaining;
  return Amount(row.id, field + 1, 1, std::min(remaining, cap));
}

// One issue voucher with a row for each slot row, taken from the inbound row received into that
// stock row. The reversal is the same voucher with every quantity and num negated, so the list is
// always two calls. Field 50 keeps these amounts apart from DrawCalls' field 44.
std::vector<Call> Voucher(const AccountShape& shape, Op op, int rows) {
  Call issue;
  for (int64_t s : SlotRows(shape, WriterSlot(op), rows)) {
    const StockRow stock = shape.Stock(s);
    const InboundRow inbound = shape.Inbound(shape.InboundOf(s));
    const double q = DrawOn(inbound, 50, 300);
    issue.rows.push_back(VoucherRow{stock.wh, stock.inv, stock.f1, stock.f2, inbound.id, q,
                                    NumFor(shape, stock.item, q)});
  }
  Call reversal = issue;
  for (auto& row : reversal.rows) {
    row.quantity = -row.quantity;
    row.num = -row.num;
  }
  return {issue, reversal};
}

}  // namespace

// Voucher names carry their row count: with 200 rows, kVoucher is "Voucher200" and
// kVoucherInTransaction is "Voucher200Txn". "?" answers a value outside the enum.
std::string OpName(Op op, int voucher_rows) {
  switch (op) {
    case Op::kGetQuantity:
      return "GetQuantity";
    case Op::kGetSumQuantity:
      return "GetSumQuantity";
    case Op::kStockNotZero:
      return "StockNotZero";
    case Op::kCheckSafeLowTopStock:
      return "CheckSafeLowTopStock";
    case Op::kModifyCurrentQuantity:
      return "ModifyCurrentQuantity";
    case Op::kGetAllowOutQuantity:
      return "GetAllowOutQuantity";
    case Op::kBatchAllowOut:
      return "BatchAllowOut";
    case Op::kModifyInVouchSumOut:
      return "ModifyInVouchSumOut";
    case Op::kVoucher:
      return "Voucher" + std::to_string(voucher_rows);
    case Op::kVoucherInTransaction:
      return "Voucher" + std::to_string(voucher_rows) + "Txn";
  }
  return "?";
}

// Compares against generated names, so voucher_rows must match the one in the name: "Voucher200"
// is not found with 100. On failure *op is left untouched.
bool FindOp(const std::string& name, int voucher_rows, Op* op) {
  for (Op candidate : kAllOps) {
    if (OpName(candidate, voucher_rows) == name) {
      *op = candidate;
      return true;
    }
  }
  return false;
}

bool Writes(Op op) { return WriterSlot(op) >= 0; }

std::vector<Call> DrawCalls(const AccountShape& shape, int slot, int pairs) {
  std::vector<Call> calls;
  for (int64_t s : SlotRows(shape, slot, pairs)) {
    const InboundRow row = shape.Inbound(shape.InboundOf(s));
    Call c;
    c.id = row.id;
    c.quantity = DrawOn(row, 44, 500);
    // The item of stock row s is s / kRowsPerItem, the same item the slot row was built from.
    c.num = NumFor(shape, s / AccountShape::kRowsPerItem, c.quantity);
    calls.push_back(std::move(c));
  }
  AppendTakeBacks(calls);
  return calls;
}

std::vector<Call> MakeCalls(Op op, const AccountShape& shape, const WorkloadSize& size) {
  std::vector<Call> calls;
  // A different seed for each operation gives each its own list; seed + 1 to seed + 4 give
  // separate hash streams for ids, amounts, check style and warehouse.
  const auto seed = static_cast<uint64_t>(op) * 1000003;
  auto random_row = [&](int i) {
    // Stock rows are numbered from 0 and inbound ids from 1, so random_row falls in [0, rows) and
    // random_id in [1, rows].
    return static_cast<int64_t>(Mix(seed, static_cast<uint64_t>(i)) % shape.rows());
  };
  auto random_id = [&](int i) {
    return static_cast<int32_t>(Mix(seed + 1, static_cast<uint64_t>(i)) % shape.rows()) + 1;
  };
  switch (op) {
    case Op::kGetQuantity:
    case Op::kGetSumQuantity:
    case Op::kStockNotZero:
    case Op::kCheckSafeLowTopStock:
      for (int i = 0; i < size.reads; ++i) {
        const int64_t row = random_row(i);
        Call c = StockCall(shape, row);
        // StockNotZero gets 200 as Amount's bound and the other reads get 500.
        c.quantity = Amount(seed + 2, i, 1, op == Op::kStockNotZero ? 200 : 500);
        c.num = NumFor(shape, row / AccountShape::kRowsPerItem, c.quantity);
        // The check style alternates between 0 and 1 by hash.
        c.check_style = static_cast<int16_t>(Mix(seed + 3, i) % 2);
        // Over all warehouses as a rule, now and then for one.
        if (op == Op::kGetSumQuantity && Mix(seed + 4, i) % 4 != 0) c.wh.clear();
        calls.push_back(std::move(c));
      }
      break;
    case Op::kGetAllowOutQuantity:
    case Op::kBatchAllowOut:
      for (int i = 0; i < size.reads; ++i) {
        const InboundRow row = shape.Inbound(random_id(i));
        Call c;
        c.id = row.id;
        c.quantity = Amount(seed + 2, i, 1, 500);
        c.num = NumFor(shape, row.stock_row / AccountShape::kRowsPerItem, c.quantity);
        calls.push_back(std::move(c));
      }
      break;
    case Op::kModifyCurrentQuantity: {
      // Receipts, then the same amounts issued again in the same order.
      for (int64_t s : SlotRows(shape, WriterSlot(op), size.write_pairs)) {
        Call c = StockCall(shape, s);
        // Amounts are keyed by the stock row itself, so a row keeps the same receipt whatever its
        // position in the list.
        c.quantity = Amount(s, 40, 1, 300);
        c.num = NumFor(shape, s / AccountShape::kRowsPerItem, c.quantity);
        calls.push_back(std::move(c));
      }
      AppendTakeBacks(calls);
      break;
    }
    case Op::kModifyInVouchSumOut:
      calls = DrawCalls(shape, WriterSlot(op), size.write_pairs);
      break;
    case Op::kVoucher:
    case Op::kVoucherInTransaction:
      // The voucher's size comes from voucher_rows, not write_pairs.
      calls = Voucher(shape, op, size.voucher_rows);
      break;
  }
  return calls;
}

namespace {

// For each row, in order: a stock check, the on-hand change (negated, so a positive issue lowers
// stock), the batch check on copies because BatchAllowOut writes back into q and n, and the
// posting on the inbound row. A reversal row carries negative amounts, so the same steps put
// everything back. All answers are summed.
double PostVoucher(clsStock& stock, const Call& voucher) {
  double figure = 0;
  for (const VoucherRow& r : voucher.rows) {
    figure += stock.StockNotZero(r.wh, r.inv, r.f1, r.f2, r.quantity, r.num);
    figure += stock.ModifyCurrentQuantity(r.wh, r.inv, r.f1, r.f2, -r.quantity, -r.num);
    double q = r.quantity, n = r.num;
    figure += stock.BatchAllowOut(r.id, q, n) + q + n;
    figure += stock.ModifyInVouchSumOut(r.id, r.quantity, r.num);
  }
  return figure;
}

}  // namespace

// Folds the answers, including output parameters such as allowed, q and n, into one number.
double Invoke(Op op, clsStock& stock, Connection& connection, const Call& c) {
  switch (op) {
    case Op::kGetQuantity:
      return stock.GetQuantity(c.wh, c.inv, c.f1, c.f2);
    case Op::kGetSumQuantity:
      return stock.GetSumQuantity(c.inv, c.f1, c.f2, c.wh);
    case Op::kStockNotZero:
      return stock.StockNotZero(c.wh, c.inv, c.f1, c.f2, c.quantity, c.num);
    case Op::kCheckSafeLowTopStock: {
      double allowed = 0;
      return stock.CheckSafeLowTopStock(c.wh, c.inv, c.f1, c.f2, c.quantity, c.num, allowed,
                                        c.check_style) +
             allowed;
    }
    case Op::kModifyCurrentQuantity:
      return stock.ModifyCurrentQuantity(c.wh, c.inv, c.f1, c.f2, c.quantity, c.num);
    case Op::kGetAllowOutQuantity:
      return stock.GetAllowOutQuantity(c.id);
    case Op::kBatchAllowOut: {
      double q = c.quantity, n = c.num;
      return stock.BatchAllowOut(c.id, q, n) + q + n;
    }
    case Op::kModifyInVouchSumOut:
      return stock.ModifyInVouchSumOut(c.id, c.quantity, c.num);
    case Op::kVoucher:
      return PostVoucher(stock, c);
    case Op::kVoucherInTransaction: {
      // Any exception rolls the host transaction back and is rethrown, so the connection is never
      // left inside an open transaction.
      connection.BeginTrans();
      double figure;
      try {
        figure = PostVoucher(stock, c);
      } catch (...) {
        connection.RollbackTrans();
        throw;
      }
      connection.CommitTrans();
      return figure;
    }
  }
  // Reached only for a value outside the enum.
  return 0;
}

// Matches PostVoucher's four calls per row; a 200-row voucher counts as 800.
int LibraryCalls(Op op, const Call& call) {
  if (op == Op::kVoucher || op == Op::kVoucherInTransaction) {
    return static_cast<int>(call.rows.size()) * 4;
  }
  return 1;
}

}  // namespace quorstock::bench
