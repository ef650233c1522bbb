// The messages of the client channel, as they travel in the payload of one pipe message (the
// endpoint adds and removes the length prefix). Every payload begins with its little-endian
// 32-bit messageType:
//
//   1  LoginTicketRequest     plug-in -> companion client   4 bytes
//   2  LoginTicketAnswer      companion client -> plug-in   at least 2056 bytes; those after
//                                                           2056 are ignored
//   3  tagZRQelReqQosReport   plug-in -> companion client   596 bytes (kQosMessageType,
//                                                           qos/qel_qos_report.h)
//
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qos/qel_qos_report.h"

constexpr uint32_t kLoginTicketRequestType = 1;
constexpr uint32_t kLoginTicketAnswerType = 2;

#pragma pack(push, 1)
struct LoginTicketRequest {
  uint32_t messageType;  // kLoginTicketRequestType
};

struct LoginTicketAnswer {
  uint32_t messageType;  // kLoginTicketAnswerType
  int32_t result;        // 0 = success; any other value is a failure
  char ticket[2048];     // ended by its first zero byte; a ticket of 2048 bytes has none
};
#pragma pack(pop)

static_assert(sizeof(LoginTicketRequest) == 4, "a login-ticket request is 4 bytes");
static_assert(sizeof(LoginTicketAnswer) == 2056, "a login-ticket answer is 2056 bytes");
static_assert(offsetof(LoginTicketAnswer, messageType) == 0, "messageType at 0");
static_assert(offsetof(LoginTicketAnswer, result) == 4, "result at 4");
static_assert(offsetof(LoginTicketAnswer, ticket) == 8, "ticket at 8");

constexpr size_t kLoginTicketAnswerSize = sizeof(LoginTicketAnswer);
constexpr size_t kTicketFieldSize = sizeof(LoginTicketAnswer::ticket);

// The messageType of a received payload; false when it has fewer than 4 bytes.
bool ReadMessageType(const std::string& payload, uint32_t* type);

// Reads one message received from the companion client. False when it is not a login-ticket
// answer at all (fewer than 4 bytes, or another messageType): the channel ignores it and the
// outputs are left alone. True when it answers the request; then *success and *ticket hold what
// the answer callback receives: success only for result 0 with a non-empty ticket, and an empty
// ticket on every failure (an answer shorter than 2056 bytes, a non-zero result, an empty field).
bool DecodeLoginTicketAnswer(const std::string& bytes, bool* success, std::string* ticket);
