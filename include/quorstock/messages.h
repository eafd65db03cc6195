#ifndef QUORSTOCK_MESSAGES_H_
#define QUORSTOCK_MESSAGES_H_

// The catalogue of every text the library shows in a message box, in its
// classic form and in English. The classic form is the default and is what
// hosts have always compared against; English is chosen per kit
// (Kit::SetLanguage, the environment variable QUORSTOCK_LANG) or per stock
// object (clsStock::SetLanguage). Failure numbers are the same in both.
//
// A failure whose text comes from the database engine (its own message)
// reads the same in both languages: only the library's own texts are here.
//
// Thread safety: the catalogue is constant.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorstock {

enum class Language : int32_t {
  kClassic = 0,
  kEnglish = 1,
};

// "classic" and "" are kClassic; "en" and "english" (any case) kEnglish.
// False, `*language` untouched, for any other name.
bool ParseLanguage(std::string_view name, Language* language);
// "classic" or "en".
const char* LanguageName(Language language);
// QUORSTOCK_LANG as ParseLanguage reads it; unset or an unknown name is
// kClassic, without a word: a misspelt variable must not change what hosts
// compare against, nor write to their standard error.
Language LanguageFromEnvironment();

enum class MessageId : int32_t {
  // The error dispatcher's title, its texts of its own and the file and
  // device failures' fixed texts.
  kErrorTitle,
  kRetrySuffix,
  kUnexpectedError,
  kBadFileName,
  kBadFileMode,
  kFileAlreadyOpen,
  kDiskError,
  kDiskFull,
  kInputPastEnd,
  kDeviceUnavailable,
  kDiskNotReady,
  kPathNotFound,
  // Login and task errors, by code; kLoginUnknown for any other code.
  kLogin1,
  kLogin2,
  kLogin3,
  kLogin4,
  kLogin5,
  kLogin6,
  kLogin7,
  kLogin8,
  kLogin9,
  kLogin11,
  kLogin12,
  kLogin13,
  kLogin14,
  kLogin15,
  kLogin16,
  kLogin17,
  kLogin18,
  kLogin19,
  kLogin20,
  kLogin21,
  kLogin22,
  kLogin23,
  kLogin100,
  kLogin101,
  kLogin102,
  kLogin103,
  kLogin104,
  kLogin105,
  kLogin106,
  kLogin107,
  kLogin108,
  kLogin109,
  kLoginUnknown,
  // The stock service's refusals.
  kNoNegativeBatchOut,
  kNotSetUp,
  kNotLocked,
  kReferenceReused,
  // Failure descriptions of the platform and the data access.
  kTypeMismatch,
  kOverflow,
  kObjectNotSet,
  kInvalidUseOfNull,
  kOptionIsNull,
  kNoCurrentRecord,
  kNoSuchOption,
  kNoSuchRow,
  kNoFieldAt,
  kNoSuchField,
  kObjectClosed,
  kNotSingleTable,
  kNotAppended,
  kFieldNotWritable,
  kBadTableName,
  kCount,  // not a message
};

// One text in both forms. A form may hold the placeholders {name} (what
// was missing, or the code of a login error) and {in} (where it was looked
// for); the classic form leaves out what it never named.
struct CatalogueEntry {
  MessageId id;
  const char* key;  // a stable name for documents and tests: "login.103"
  const char* classic;
  const char* english;
};

// Every entry, in the order of MessageId.
std::span<const CatalogueEntry> Catalogue();

// The text of `id` in `language` with its placeholders filled in.
std::string MessageText(MessageId id, Language language, std::string_view name = {},
                        std::string_view in = {});

}  // namespace quorstock

#endif  // QUORSTOCK_MESSAGES_H_
