/*
 * Keeps every message text in two languages in one table indexed directly by MessageId. It returns
 * an id's text in a chosen language with its "{name}" and "{in}" placeholders filled. A
 * compile-time check ties the table's order and length to the enum, so MessageText can index
 * without searching. The language is chosen by name through ParseLanguage, either by the caller or
 * from the QUORSTOCK_LANG environment variable, and names it does not know leave the classic
 * default. Catalogue exposes the raw table, where each entry carries a dotted key alongside its
 * two texts.
 */
#include "quorstock/messages.h"

#include <cstdlib>
#include <iterator>

#include "platform/text.h"

namespace quorstock {
namespace {

using enum MessageId;

// The classic forms are the texts hosts compare byte for byte: never touch
// them. The lines of login 107 are joined by a bare carriage return: the
// hosts that show these texts break lines on it and would show a line feed
// as a glyph; the English form keeps that.
constexpr CatalogueEntry kCatalogue[] = {
    {kErrorTitle, "title.error", "错误信息", "Error"},
    {kRetrySuffix, "handle.retry", "是否重试？", " Retry?"},
    {kUnexpectedError, "handle.unexpected", "意外错误", "Unexpected error"},
    {kBadFileName, "file.52", "文件名非法", "The file name is not valid"},
    {kBadFileMode, "file.54", "不能以此类访问打开文件",
     "The file cannot be opened for this kind of access"},
    {kFileAlreadyOpen, "file.55", "文件已经被打开", "The file is already open"},
    {kDiskError, "file.57", "内部磁盘错误", "Internal disk error"},
    {kDiskFull, "file.61", "磁盘已满，继续吗？", "The disk is full. Go on?"},
    {kInputPastEnd, "file.62", "文件有一个不标准的文件结束标志，或企图读文件结束标志之后的内容",
     "The file has a non-standard end-of-file mark, or reading went past the end of the file"},
    {kDeviceUnavailable, "file.68", "设备不可用", "The device is not available"},
    {kDiskNotReady, "file.71", "在驱动器中插入一张软盘并关好驱动器小门",
     "Insert a disk in the drive and close the drive door"},
    {kPathNotFound, "file.76", "路径不存在", "The path does not exist"},
    {kLogin1, "login.1", "缺少参数(1)。", "A parameter is missing (1)."},
    {kLogin2, "login.2", "未用(2)。", "Not used (2)."},
    {kLogin3, "login.3", "已经有帐套独占任务运行(3)。",
     "A task that holds the account exclusively is already running (3)."},
    {kLogin4, "login.4", "已经有年度独占任务运行(4)。",
     "A task that holds the year exclusively is already running (4)."},
    {kLogin5, "login.5", "服务对象已经卸载(5)。", "The service object has been unloaded (5)."},
    {kLogin6, "login.6", "打不开系统数据库(6)。", "The system database cannot be opened (6)."},
    {kLogin7, "login.7", "环境错误，可能是服务端程序的DCOM配置不正常，或网络不正常等因素(7)。",
     "Environment error: the server program's DCOM configuration or the network may be at "
     "fault (7)."},
    {kLogin8, "login.8", "子系统未安装(8)。", "The subsystem is not installed (8)."},
    {kLogin9, "login.9", "未用(9)。", "Not used (9)."},
    {kLogin11, "login.11", "未用(11)。", "Not used (11)."},
    {kLogin12, "login.12", "共享路径无效(12)。", "The shared path is not valid (12)."},
    {kLogin13, "login.13", "不能共享路径(13)。", "The path cannot be shared (13)."},
    {kLogin14, "login.14", "必须设置共享方式为〖共享级访问控制〗(14)。",
     "Sharing must be set to [share-level access control] (14)."},
    {kLogin15, "login.15", "未知的共享错误(15)。", "Unknown sharing error (15)."},
    {kLogin16, "login.16", "打不开年度数据库(16)。", "The year's database cannot be opened (16)."},
    {kLogin17, "login.17", "年度数据库不是当前帐套的数据库(17)。",
     "The year's database does not belong to the current account (17)."},
    {kLogin18, "login.18", "任务对象中年度和帐套号无效(18)。",
     "The year and account number of the task object are not valid (18)."},
    {kLogin19, "login.19", "打开帐套错误(19)。", "The account could not be opened (19)."},
    {kLogin20, "login.20", "用户没有当前子系统的权限(20)。",
     "The user has no rights to the current subsystem (20)."},
    {kLogin21, "login.21", "本年已经有其他互斥任务运行(21)。",
     "Another exclusive task is already running for this year (21)."},
    {kLogin22, "login.22", "无此任务号，不能释放任务(22)。",
     "There is no task with this number, so it cannot be released (22)."},
    {kLogin23, "login.23", "任务对象不合法，TaskId为空(23)。",
     "The task object is not valid: its TaskId is empty (23)."},
    {kLogin100, "login.100", "登录过程被取消(100)。", "The login was cancelled (100)."},
    {kLogin101, "login.101", "没有帐套或年度〖帐套/年度没有创建或被输出〗(101)。",
     "No such account or year [it was never created, or it was exported] (101)."},
    {kLogin102, "login.102", "当前子系统当前帐套当前年度没有任何用户(102)。",
     "The current subsystem has no users in the current account and year (102)."},
    {kLogin103, "login.103", "口令不对(103)。", "The password is wrong (103)."},
    {kLogin104, "login.104", "未用(104)。", "Not used (104)."},
    {kLogin105, "login.105", "重新注册时，子系统号不一致(105)。",
     "Registering again gave a different subsystem number (105)."},
    {kLogin106, "login.106", "未用(106)。", "Not used (106)."},
    {kLogin107, "login.107",
     "不能执行系统管理或跟系统管理连接。可能是:"
     "\r"
     "  1.[QuorAdmin.EXE]没有正确安装。"
     "\r"
     "  2.[QuorAdmin.EXE]没有正确注册。"
     "\r"
     "  3.[QuorAdmin.EXE]被移动位置。"
     "\r"
     "  4.[QuorSystem.MDB]被损坏。"
     "\r"
     "  5.如果是网络应用，也可能是网络连接不正常。"
     "\r"
     "  6.如果是网络应用，服务端应用超级用户组的用户登录."
     "\r"
     "  7.服务端有关配置被破坏。"
     "\r"
     "请检查上述情况，确认后再登录(107)。",
     "The system administration cannot be run or reached. Possible causes:"
     "\r"
     "  1.[QuorAdmin.EXE] is not installed correctly."
     "\r"
     "  2.[QuorAdmin.EXE] is not registered correctly."
     "\r"
     "  3.[QuorAdmin.EXE] has been moved."
     "\r"
     "  4.[QuorSystem.MDB] is damaged."
     "\r"
     "  5.In a network setup, the network connection may be at fault."
     "\r"
     "  6.In a network setup, log in on the server as a user of the superusers group."
     "\r"
     "  7.A setting on the server has been damaged."
     "\r"
     "Check the above, then log in again (107)."},
    {kLogin108, "login.108", "未用(108)。", "Not used (108)."},
    {kLogin109, "login.109", "没有设置当前程序的ProcessId或者程序意外终止(109)。",
     "The current program's ProcessId is not set, or the program ended unexpectedly (109)."},
    {kLoginUnknown, "login.unknown", "不明错误({name})。", "Unknown error ({name})."},
    {kNoNegativeBatchOut, "stock.batch_below_zero", "批次管理存货，不能负出库！",
     "This item is kept in batches: an issue cannot take its batch below zero!"},
    {kNotSetUp, "stock.not_set_up", "用户所选的数据在基础设置中没有被设置",
     "The warehouse or item chosen has not been set up in the basic settings"},
    {kNotLocked, "stock.not_locked", "数据不能加锁,修改现存量失败",
     "The data could not be locked; the on-hand stock was not changed"},
    {kReferenceReused, "stock.reference_reused", "单据号{name}已用于另一笔过账，本次未过账",
     "Reference \"{name}\" was already used for another posting; nothing was posted"},
    {kTypeMismatch, "failure.13", "Type mismatch", "A value is not of the kind expected"},
    {kOverflow, "failure.6", "Overflow", "A number is too large for its type"},
    {kObjectNotSet, "failure.91", "Object variable or With block variable not set",
     "The stock object has no kit: call Init first"},
    {kInvalidUseOfNull, "failure.94", "Invalid use of Null",
     "A value is NULL where a value is needed"},
    {kOptionIsNull, "failure.94.option", "Invalid use of Null",
     "Option \"{name}\" in section \"{in}\" has neither a value nor a default"},
    {kNoCurrentRecord, "failure.3021",
     "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
     "requires a current record.",
     "There is no current record: the row asked for is not there or has been deleted"},
    {kNoSuchOption, "failure.3021.option",
     "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
     "requires a current record.",
     "No option \"{name}\" in section \"{in}\" of the account options"},
    {kNoSuchRow, "failure.3021.row",
     "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
     "requires a current record.",
     "No row in table {in} with {name}"},
    {kNoFieldAt, "failure.3265.position",
     "Item cannot be found in the collection corresponding to the requested name or ordinal.",
     "No field at position {name} of the rows read"},
    {kNoSuchField, "failure.3265.name",
     "Item cannot be found in the collection corresponding to the requested name or ordinal: "
     "field '{name}'.",
     "No field \"{name}\" in the rows read"},
    {kObjectClosed, "failure.3704", "Operation is not allowed when the object is closed.",
     "The rows have been closed and cannot be read any more"},
    {kNotSingleTable, "failure.3251.table",
     "Current Recordset does not support updating. The selection does not name a single table.",
     "Rows cannot be added here: the selection does not name a single table"},
    {kNotAppended, "failure.3251.append", "Only a record appended with AddNew can be set.",
     "Only a row appended with AddNew can be filled in"},
    {kFieldNotWritable, "failure.3251.field", "Field '{name}' cannot be written.",
     "Field \"{name}\" cannot be written"},
    {kBadTableName, "failure.3078", "The table name '{name}' is not valid.",
     "\"{name}\" is no table name (letters, digits and _ only)"},
};

// True only when entry i holds id i at every position and the table has exactly MessageId::kCount
// entries. If an entry were placed out of its enum position, kCatalogue[i].id would differ from i
// at that point and the build would stop.
constexpr bool InIdOrder() {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    if (static_cast<size_t>(kCatalogue[i].id) != i) return false;
  }
  // The loop alone cannot see an id missing from the end, where every present entry still matches
  // its index, so the length is compared as well.
  return std::size(kCatalogue) == static_cast<size_t>(MessageId::kCount);
}
// A failed check stops compilation, so MessageText's direct indexing never needs a run-time check
// for a table out of step with the enum.
static_assert(InIdOrder(), "one catalogue entry for each MessageId, in its order");

}  // namespace

// An empty name and "classic" in any letter case mean classic, and "en" or "english" mean English.
// Any other name returns false without writing to *language, so the caller's prior value stands.
// The pointer is written on success, so it must not be null.
bool ParseLanguage(std::string_view name, Language* language) {
  if (name.empty() || EqualsIgnoreCase(name, "classic")) {
    *language = Language::kClassic;
    return true;
  }
  if (EqualsIgnoreCase(name, "en") || EqualsIgnoreCase(name, "english")) {
    *language = Language::kEnglish;
    return true;
  }
  return false;
}

// Any language other than English is named "classic". Both names it gives are accepted back by
// ParseLanguage.
const char* LanguageName(Language language) {
  return language == Language::kEnglish ? "en" : "classic";
}

Language LanguageFromEnvironment() {
  Language language = Language::kClassic;
  // The result of ParseLanguage is ignored on purpose: an unknown value leaves `language`
  // unwritten, so it stays classic, as it does when the variable is unset or empty.
  if (const char* value = std::getenv("QUORSTOCK_LANG")) ParseLanguage(value, &language);
  return language;
}

// A view over the static table in MessageId order. It stays valid for the life of the program.
std::span<const CatalogueEntry> Catalogue() { return kCatalogue; }

std::string MessageText(MessageId id, Language language, std::string_view name,
                        std::string_view in) {
  const auto index = static_cast<size_t>(id);
  // An id outside the table, such as kCount itself or a cast integer, gives an empty string
  // instead of reading past the array.
  if (index >= std::size(kCatalogue)) return {};
  const CatalogueEntry& entry = kCatalogue[index];
  // Any language other than English takes the classic text.
  std::string text = language == Language::kEnglish ? entry.english : entry.classic;
  // Most texts hold no placeholder and are returned without being scanned.
  if (text.find('{') == std::string::npos) return text;
  // The values are placed once each, left to right, so a name that itself
  // holds "{in}" stays as it was given.
  std::string out;
  size_t from = 0;
  // Each pass copies the text up to the next '{', then either substitutes a known placeholder or
  // keeps the brace. The search then resumes after what was consumed. For example, "No row in
  // table {in} with {name}" with in "Items" and name "Code='A01'" becomes "No row in table Items
  // with Code='A01'".
  for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', from)) {
    out.append(text, from, at - from);
    // compare takes at most six characters, so a '{' near the end of the text matches nothing and
    // reads no further than the text does.
    if (text.compare(at, 6, "{name}") == 0) {
      out += name;
      from = at + 6;
    } else if (text.compare(at, 4, "{in}") == 0) {
      out += in;
      from = at + 4;
    } else {
      // An unrecognised brace such as "{x}" is kept as it is: only the '{' is consumed here, and
      // "x}" is copied with the next stretch.
      out += '{';
      from = at + 1;
    }
  }
  // Copies whatever follows the last placeholder. When a placeholder ends the text, `from` equals
  // its size and nothing is appended.
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace quorstock
