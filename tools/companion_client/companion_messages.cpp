#include "companion_client/companion_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ipc/channel_messages.h"
#include "platform/text.h"
#include "qos/qel_qos_report.h"
#include "qos/qel_report_ids.h"

namespace qeltools {

std::string BuildLoginTicketAnswer(int32_t result, const std::string& ticket, bool shortAnswer) {
  LoginTicketAnswer answer{};
  answer.messageType = kLoginTicketAnswerType;
  answer.result = result;
  std::memcpy(answer.ticket, ticket.data(), std::min(ticket.size(), sizeof answer.ticket));
  std::string bytes(reinterpret_cast<const char*>(&answer), sizeof answer);
  if (shortAnswer) bytes.pop_back();
  return bytes;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // unsigned, they are copied through and UTF-8 stays intact.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04X", u);
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

bool DecodeQosReport(const std::string& payload, std::string* json, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (payload.size() != sizeof(tagZRQelReqQosReport)) {
    return fail("report of " + std::to_string(payload.size()) + " bytes, expected " +
                std::to_string(sizeof(tagZRQelReqQosReport)));
  }
  tagZRQelReqQosReport r;
  // Copied because the payload's bytes need not be aligned for the structure; the exact size test
  // above makes the copy fill it.
  std::memcpy(&r, payload.data(), sizeof r);
  if (r.messageType != kQosMessageType) {
    return fail("message type " + std::to_string(r.messageType) + " is not a report");
  }
  // Both counts come from the payload and bound the loops below, so they must be checked before
  // any indexing.
  if (r.intCount > static_cast<uint32_t>(kQosMaxInts)) {
    return fail("report " + std::to_string(r.reportId) + ": intCount " +
                std::to_string(r.intCount) + " is above " + std::to_string(kQosMaxInts));
  }
  if (r.stringCount > static_cast<uint32_t>(kQosMaxStrings)) {
    return fail("report " + std::to_string(r.reportId) + ": stringCount " +
                std::to_string(r.stringCount) + " is above " + std::to_string(kQosMaxStrings));
  }
  std::string texts;
  for (uint32_t i = 0; i < r.stringCount; ++i) {
    const char* slot = r.strings[i];
    // The search is bounded, so an unterminated text is refused, not read into what follows.
    const void* nul = std::memchr(slot, '\0', kQosMaxStringBytes + 1);
    if (nul == nullptr) {
      return fail("report " + std::to_string(r.reportId) + ": text " + std::to_string(i) +
                  " has no terminator within " + std::to_string(kQosMaxStringBytes + 1) +
                  " bytes");
    }
    const std::string raw(slot, static_cast<const char*>(nul) - slot);
    if (i > 0) texts += ",";
    texts += JsonQuote(platform::PairEncodedSurrogates(raw));
  }
  // A count of zero leaves the list empty and yields "[]"; 5 and 7 yield "[5,7]".
  std::string ints;
  for (uint32_t i = 0; i < r.intCount; ++i) {
    if (i > 0) ints += ",";
    ints += std::to_string(r.ints[i]);
  }
  *json = "{\"report\":" + std::to_string(r.reportId) + ",\"name\":\"" +
          ReportName(r.reportId) + "\",\"replace\":" + std::to_string(r.replace) +
          ",\"ints\":[" + ints + "],\"texts\":[" + texts + "]}";
  return true;
}

}  // namespace qeltools
