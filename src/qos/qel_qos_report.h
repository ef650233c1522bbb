// The quality report record, written to the companion client unchanged: the pipe's message
// type 3 (the channel's other messages are in ipc/channel_messages.h). Its reportId is one of
// qos/qel_report_ids.h.
#pragma once

#include <cstddef>
#include <cstdint>

// The pipe's records go out as they lie in memory, and their integers are little-endian on the
// wire: every target of this program is a little-endian one.
#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pipe records need a little-endian host");
#endif

#pragma pack(push, 1)
struct tagZRQelReqQosReport {
  uint32_t messageType;  // always 3
  uint32_t reportId;     // 10040 to 10049
  uint32_t replace;      // 0 from Report, 1 from ReportLatest
  uint32_t intCount;     // 0 to 16
  uint32_t stringCount;  // 0 to 4
  int32_t ints[16];      // entries from intCount on are 0
  char strings[4][128];  // a valid slot holds at most 127 bytes and a NUL; the rest is 0
};
#pragma pack(pop)

static_assert(sizeof(tagZRQelReqQosReport) == 596, "report record is 596 bytes");
static_assert(offsetof(tagZRQelReqQosReport, messageType) == 0, "messageType at 0");
static_assert(offsetof(tagZRQelReqQosReport, reportId) == 4, "reportId at 4");
static_assert(offsetof(tagZRQelReqQosReport, replace) == 8, "replace at 8");
static_assert(offsetof(tagZRQelReqQosReport, intCount) == 12, "intCount at 12");
static_assert(offsetof(tagZRQelReqQosReport, stringCount) == 16, "stringCount at 16");
static_assert(offsetof(tagZRQelReqQosReport, ints) == 20, "ints at 20");
static_assert(offsetof(tagZRQelReqQosReport, strings) == 84, "strings at 84");

constexpr uint32_t kQosMessageType = 3;
constexpr int kQosMaxInts = 16;
constexpr int kQosMaxStrings = 4;
constexpr int kQosMaxStringBytes = 127;
