#ifndef QUORSTOCK_ERRORS_H_
#define QUORSTOCK_ERRORS_H_

// The shared error module, published with clsStock: a dispatcher that shows
// a failure to the user and tells the caller how to go on, and the texts of
// numbered login and task errors. No operation of clsStock calls either; a
// host calls them from its own failure handlers.
//
// Thread safety: the retry allowance and the retry counter exist once per
// thread; everything else is stateless.

#include <cstdint>
#include <string>

#include "quorstock/failure.h"
#include "quorstock/message_box.h"
#include "quorstock/messages.h"

namespace quorstock {

// How the caller of HandleError goes on. Published: names and values are
// part of the interface.
enum class ErrType : int32_t {
  quorErrresume = 0,      // try the failed statement again
  quorErrresumenext = 1,  // skip it and go on
  quorErrEnd = 2,         // give up
  quorErrUnknow = 3,      // the button pressed was none of the above
};

// "quorErrresume", ...; "quorErrUnknow" for a value outside the enumeration.
const char* ErrTypeName(ErrType type);

// The title of every box HandleError shows in the classic form; the
// catalogue's MessageId::kErrorTitle has both forms.
inline constexpr char kErrorTitle[] = "错误信息";

// Silent retries HandleError allows for lock and busy failures (3045, 3260,
// 3197) on this thread; 0 when the thread starts. The library never assigns
// it; a host may.
extern thread_local int16_t giRetryTimes;

// Retries HandleError has counted on this thread (iRetryCount): 0 when the
// thread starts, never reset; it stays at 32767 once it gets there.
int16_t RetryCount();

// Looks at the failure being handled, shows the message its number calls for
// in `box` (title kErrorTitle) and maps the button pressed to how the caller
// goes on. Some numbers answer at once without a message (3021, 30009, 3197,
// and 3045/3260 while retries remain). `language` chooses the form of the
// library's own texts (the title, the fixed texts, the retry question); the
// description is shown as given. Without it: classic.
ErrType HandleError(int32_t number, const std::string& description, MessageBox& box);
ErrType HandleError(int32_t number, const std::string& description, MessageBox& box,
                    Language language);
// The same for a failure the library raised: in English its description is
// the catalogue's English text, naming what was missing where it is known.
ErrType HandleError(const Failure& failure, MessageBox& box,
                    Language language = Language::kClassic);

// The text of a numbered login or task error; "不明错误(code)。" for a code
// without a text of its own (in English "Unknown error (code).").
std::string LoginErrorText(int16_t code);
std::string LoginErrorText(int16_t code, Language language);

}  // namespace quorstock

#endif  // QUORSTOCK_ERRORS_H_
