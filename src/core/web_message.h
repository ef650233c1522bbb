// The JSON messages spoken with the helper page: builders for every message the plug-in sends,
// the writer that gives their exact bytes, and the reader of page requests.
//
// Every operation is stateless and may run on any thread, also concurrently.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "core/qel_records.h"

// A page request as read from its JSON text; all four fields are UTF-8 with escapes resolved.
struct PageRequest {
  std::string type;  // never empty in a request that was read
  std::string teamName;
  std::string teamCode;
  std::string teamId;
};

// Each returns the complete message text including its final line feed.
std::string BuildUpdateStage(int32_t roundNumber, int32_t roundIndex, int32_t stageNumber,
                             uint8_t state, uint8_t phase);
std::string BuildActiveTraits(const QelTraitList& traits);
std::string BuildBenchItems(const QelBenchList& items);
std::string BuildArmyUnits(const QelUnitList& units);
// The same texts written into `out`, whose storage is kept: a thread that builds one message
// after another into the same string allocates only for a message longer than any before.
void BuildUpdateStage(int32_t roundNumber, int32_t roundIndex, int32_t stageNumber, uint8_t state,
                      uint8_t phase, std::string& out);
void BuildActiveTraits(const QelTraitList& traits, std::string& out);
void BuildBenchItems(const QelBenchList& items, std::string& out);
void BuildArmyUnits(const QelUnitList& units, std::string& out);
// "stage" is present only when stage.valid is set.
std::string BuildInit(const QelStage& stage, const QelTraitList& traits, const QelBenchList& bench,
                      const QelUnitList& units);
// "teamName" is left out when the name is empty.
std::string BuildAddTeamResult(bool success, const std::u16string& teamId,
                               const std::u16string& teamName);
std::string BuildDeleteTeamResult(bool success, const std::u16string& teamId);
// The ticket is written as the bytes it holds, without conversion.
std::string BuildLoginTicketResult(bool success, const std::string& ticket);

// Compact text with members in byte order of their names and one final line feed. Strings keep
// every byte >= 0x20 raw (UTF-8 included, solidus unescaped); '"', '\\', \b \f \n \r \t get their
// short escapes and other bytes below 0x20 \u00XX with upper-case hex. Integers are written as
// their signed 32-bit reading.
std::string WriteMessage(const Json::Value& message);
void WriteMessage(const Json::Value& message, std::string& out);

// True and `request` filled when `text` starts with a JSON object (comments allowed, text after
// the first value ignored) whose "type" is a non-empty string. A text nested deeper than
// base::kMaxJsonNesting is not read at all (base/json_nesting.h), so the call needs only a few
// tens of KiB of stack whatever the text. Never throws.
bool ParsePageRequest(const std::string& text, PageRequest& request);

// The member's string value; empty when `object` is not an object or the member is missing or is
// not a string. Never creates the member.
std::string GetStringMember(const Json::Value& object, const char* name);
