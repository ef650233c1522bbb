// The messages of the login-ticket exchange with the companion client, as they travel in the
// payload of one pipe message (the endpoint adds and removes the length prefix). Integers are
// little-endian.
//
//   LoginTicketRequest  (4 bytes):   messageType 1
//   LoginTicketAnswer   (>= 2056):   messageType 2, int32 result (0 = success), 2048-byte ticket
//                                    field ended by its first zero byte; bytes after 2056 ignored
//
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t kLoginTicketRequestType = 1;
constexpr uint32_t kLoginTicketAnswerType = 2;
constexpr size_t kLoginTicketAnswerSize = 2056;
constexpr size_t kTicketFieldSize = 2048;

// Reads one message received from the companion client. False when it is not a login-ticket
// answer at all (fewer than 4 bytes, or another messageType): the channel ignores it and the
// outputs are left alone. True when it answers the request; then *success and *ticket hold what
// the answer callback receives: success only for result 0 with a non-empty ticket, and an empty
// ticket on every failure (an answer shorter than 2056 bytes, a non-zero result, an empty field).
bool DecodeLoginTicketAnswer(const std::string& bytes, bool* success, std::string* ticket);
