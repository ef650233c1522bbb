// The companion client's side of the channel's messages (ipc/channel_messages.h): building
// login-ticket answers and decoding quality report records. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qeltools {

// type 2, result, the ticket (cut to 2048 bytes, zero-filled after it). With `shortAnswer` the
// answer is one byte short, as a broken companion would send it.
std::string BuildLoginTicketAnswer(int32_t result, const std::string& ticket, bool shortAnswer);

// Decodes one 596-byte report record into one JSON line (without a line feed):
// {"report":10043,"name":"team_operation","replace":0,"ints":[...],"texts":[...]}
// False with `error` filled for a wrong size, a wrong message type, counts out of range or an
// unterminated text. Texts that are not valid UTF-8 (a cut at 127 bytes can split a character)
// are shown with U+FFFD in place of the broken bytes.
bool DecodeQosReport(const std::string& payload, std::string* json, std::string* error);

// A JSON string literal of `text` (valid UTF-8 assumed), with the quotes.
std::string JsonQuote(const std::string& text);

}  // namespace qeltools
